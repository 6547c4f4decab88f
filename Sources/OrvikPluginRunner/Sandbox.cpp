#include "Sandbox.h"

#include <seccomp.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace orvik::runner {

namespace {

// The lowest descriptor the protocol may use: above anything a library opens on its own while
// the engine starts, so nothing but the frame codec ever touches it.
constexpr int firstProtocolDescriptor = 10;

bool closeRange(unsigned first, unsigned last) {
    if (first > last)
        return true;
    if (syscall(SYS_close_range, first, last, 0u) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    // Kernels before 5.9: close one by one below the descriptor limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t end = std::min<rlim_t>(limit.rlim_cur, rlim_t{last} + 1);
    for (rlim_t fd = first; fd < end; ++fd)
        close(static_cast<int>(fd));
    return true;
}

// Closes every descriptor except 0, 1, 2 and the two protocol descriptors.
bool closeOthers(const ProtocolDescriptors& descriptors) {
    const unsigned low = static_cast<unsigned>(std::min(descriptors.request, descriptors.reply));
    const unsigned high = static_cast<unsigned>(std::max(descriptors.request, descriptors.reply));
    return closeRange(3, low - 1) && closeRange(low + 1, high - 1) && closeRange(high + 1, UINT_MAX);
}

bool limit(int resource, rlim_t value) {
    const rlimit both{value, value};
    return setrlimit(resource, &both) == 0;
}

bool setLimits(const ProtocolDescriptors& descriptors) {
    const int highest = std::max({2, descriptors.request, descriptors.reply});
    return limit(RLIMIT_CORE, 0) && limit(RLIMIT_FSIZE, 0) &&
           limit(RLIMIT_NOFILE, static_cast<rlim_t>(highest) + 1) && limit(RLIMIT_DATA, dataLimitBytes);
}

scmp_arg_cmp equals(unsigned argument, int value) {
    return scmp_arg_cmp{argument, SCMP_CMP_EQ, static_cast<scmp_datum_t>(value), 0};
}

// True when none of `bits` is set in the argument.
scmp_arg_cmp lacks(unsigned argument, int bits) {
    return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(bits), 0};
}

// glibc's allocator counts the processors (reading /sys) the first time it needs another arena
// once eight exist, as when an allocation fails at the data limit with the helper threads running;
// fixing the arena limit now, at glibc's own default, keeps it from opening a file later.
bool settleAllocator() { return mallopt(M_ARENA_MAX, 8 * std::max(1, get_nprocs())) == 1; }

// The allow-list: what SpiderMonkey (interpreter only), its helper threads and the C++ runtime
// call once the engine has started, as traced on plugins using dates, Intl, collation, Unicode
// regular expressions, Math.random, maps and sets, large strings, host calls, deep recursion and
// allocations beyond the limits, and a helper thread's first calls. Nothing opens, stats, connects, clones, forks, executes, signals
// or traces; anything not listed ends the whole process with SIGSYS, and so does any call through
// another ABI: the i386 entry (int $0x80) and x32 call numbers (bit 30 set), which the filter
// treats as a foreign architecture.
bool loadFilter(const ProtocolDescriptors& descriptors) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr)
        return false;
    bool ok = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
              seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    auto allow = [&](int call) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    };
    auto allowIf = [&](int call, scmp_arg_cmp condition) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition) == 0;
    };

    // The wire and the diagnostics descriptor (the application's null device).
    allowIf(SCMP_SYS(read), equals(0, descriptors.request));
    allowIf(SCMP_SYS(write), equals(0, descriptors.reply));
    allowIf(SCMP_SYS(write), equals(0, 2));
    allow(SCMP_SYS(exit));
    allow(SCMP_SYS(exit_group));
    // Memory, never executable: the JIT is off. Failures (the data limit) return ENOMEM, which the
    // engine reports as a catchable out-of-memory.
    allowIf(SCMP_SYS(mmap), lacks(2, PROT_EXEC));
    allowIf(SCMP_SYS(mprotect), lacks(2, PROT_EXEC));
    allow(SCMP_SYS(munmap));
    allow(SCMP_SYS(mremap));
    allow(SCMP_SYS(madvise));
    allow(SCMP_SYS(brk));
    // The helper threads' locks and condition variables (with their timeouts).
    allow(SCMP_SYS(futex));
    // The clock, for hosts whose clock source the vDSO cannot read.
    allow(SCMP_SYS(clock_gettime));
    // Random keys SpiderMonkey draws for its hash tables (seen while the collector runs over
    // large maps).
    allow(SCMP_SYS(getrandom));
    // The collector's statistics.
    allow(SCMP_SYS(getrusage));
    // The first calls of a helper thread. The engine creates its threads before the filter, but
    // on a loaded machine one may first run after it: glibc then registers the thread's
    // restartable sequences and robust futex list and restores its signal mask, and the engine
    // names the thread. Each touches the calling thread only; prctl is allowed for the name
    // alone.
    allow(SCMP_SYS(rseq));
    allow(SCMP_SYS(set_robust_list));
    allow(SCMP_SYS(rt_sigprocmask));
    allowIf(SCMP_SYS(prctl), equals(0, PR_SET_NAME));

    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

} // namespace

bool moveProtocol(ProtocolDescriptors& descriptors) {
    descriptors.request = fcntl(0, F_DUPFD_CLOEXEC, firstProtocolDescriptor);
    descriptors.reply = fcntl(1, F_DUPFD_CLOEXEC, firstProtocolDescriptor);
    if (descriptors.request < 0 || descriptors.reply < 0)
        return false;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return false;
    const bool moved = dup2(null, 0) == 0 && dup2(null, 1) == 1;
    if (null > 2)
        close(null);
    return moved;
}

bool enter(const ProtocolDescriptors& descriptors) {
    if (descriptors.request <= 2 || descriptors.reply <= 2 || descriptors.request == descriptors.reply)
        return false;
    return settleAllocator() && closeOthers(descriptors) && setLimits(descriptors) &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && loadFilter(descriptors);
}

} // namespace orvik::runner
