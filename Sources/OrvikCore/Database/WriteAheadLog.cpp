#include "OrvikCore/Database/WriteAheadLog.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/MonotonicClock.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

constexpr qsizetype headerBytes = 32;
constexpr qsizetype frameHeaderBytes = 24;
constexpr quint32 magic = 0x377f0682; // the lowest bit tells the checksum's word order
constexpr quint32 formatVersion = 3007000;

quint32 bigEndian(const unsigned char* bytes) {
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | quint32(bytes[3]);
}

quint32 littleEndian(const unsigned char* bytes) {
    return quint32(bytes[3]) << 24 | quint32(bytes[2]) << 16 | quint32(bytes[1]) << 8 | quint32(bytes[0]);
}

// The log's running checksum: pairs of 32-bit words, in the order the magic number names.
struct Checksum {
    bool bigEndianWords;
    quint32 first = 0;
    quint32 second = 0;

    // `size` is a multiple of 8.
    void add(const unsigned char* bytes, qsizetype size) {
        for (qsizetype at = 0; at + 8 <= size; at += 8) {
            const quint32 a = bigEndianWords ? bigEndian(bytes + at) : littleEndian(bytes + at);
            const quint32 b = bigEndianWords ? bigEndian(bytes + at + 4) : littleEndian(bytes + at + 4);
            first += a + second;
            second += b + first;
        }
    }

    bool matches(const unsigned char* stored) const {
        return first == bigEndian(stored) && second == bigEndian(stored + 4);
    }
};

// A header SQLite's recovery accepts, and the checksum its frames continue.
struct Header {
    qsizetype pageSize;
    unsigned char salts[8];
    Checksum checksum;
};

// `bytes` holds headerBytes bytes.
std::optional<Header> acceptedHeader(const unsigned char* bytes) {
    const quint32 headerMagic = bigEndian(bytes);
    if ((headerMagic & ~quint32(1)) != magic || bigEndian(bytes + 4) != formatVersion)
        return std::nullopt;
    const quint32 pageSize = bigEndian(bytes + 8);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return std::nullopt;
    Header header{qsizetype(pageSize), {}, Checksum{(headerMagic & 1) != 0}};
    std::memcpy(header.salts, bytes + 16, 8);
    header.checksum.add(bytes, 24);
    if (!header.checksum.matches(bytes + 24))
        return std::nullopt;
    return header;
}

// Whether the whole frame at `frame` (frameHeaderBytes + pageSize bytes) is the next one of the
// log: a page other than 0, the header's salts and the running checksum, which it moves on.
bool acceptsFrame(Header& header, const unsigned char* frame) {
    if (bigEndian(frame) == 0 || std::memcmp(frame + 8, header.salts, 8) != 0)
        return false;
    header.checksum.add(frame, 8);
    header.checksum.add(frame + frameHeaderBytes, header.pageSize);
    return header.checksum.matches(frame + 16);
}

// Reads until `size` bytes are read, the file ends or a read fails; retries interrupted reads.
qsizetype readAt(int fd, qint64 offset, char* into, qsizetype size) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t count = ::pread(fd, into + done, size_t(size - done), off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += count;
    }
    return done;
}

// The regular file at `path` opened for reading, never waiting on a FIFO; invalid when it cannot be.
FileDescriptor openForReading(const QString& path) {
    FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.isValid() && (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)))
        file.reset();
    return file;
}

} // namespace

bool writeAheadLogHoldsFrame(QByteArrayView head) {
    if (head.size() < headerBytes)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    std::optional<Header> header = acceptedHeader(bytes);
    return header && head.size() >= headerBytes + frameHeaderBytes + header->pageSize &&
           acceptsFrame(*header, bytes + headerBytes);
}

WriteAheadLogPages writeAheadLogPages(const FileRead& log, const WriteAheadLogBounds& bounds) {
    WriteAheadLogPages result;
    unsigned char headerBytesRead[headerBytes];
    if (log(0, reinterpret_cast<char*>(headerBytesRead), headerBytes) != headerBytes)
        return result;
    std::optional<Header> header = acceptedHeader(headerBytesRead);
    if (!header)
        return result;
    result.pageSize = header->pageSize;
    const qsizetype frameBytes = frameHeaderBytes + header->pageSize;
    const qint64 frameLimit = std::clamp<qint64>(bounds.frames, 0, std::numeric_limits<quint32>::max());

    // Each frame taken as its page number and its index, one word apiece so that sorting them
    // puts a page's frames together in the log's order.
    std::vector<quint64> taken;
    std::vector<unsigned char> frame(static_cast<size_t>(frameBytes));
    qint64 committedFrames = 0;
    quint32 databasePages = 0;
    for (qint64 index = 0;; ++index) {
        const qint64 offset = headerBytes + index * frameBytes;
        if (log(offset, reinterpret_cast<char*>(frame.data()), frameBytes) != frameBytes ||
            !acceptsFrame(*header, frame.data()))
            break;
        if (index >= frameLimit || bounds.expired()) {
            result.complete = false;
            return result;
        }
        taken.push_back(quint64(bigEndian(frame.data())) << 32 | quint64(index));
        if (const quint32 commitSize = bigEndian(frame.data() + 4); commitSize != 0) {
            committedFrames = index + 1;
            databasePages = commitSize;
        }
    }
    taken.resize(size_t(committedFrames));
    std::sort(taken.begin(), taken.end());
    for (size_t at = 0; at < taken.size(); ++at) {
        const auto page = quint32(taken[at] >> 32);
        if (page > databasePages)
            break;
        if (at + 1 < taken.size() && quint32(taken[at + 1] >> 32) == page)
            continue; // a later frame holds the page
        const auto index = qint64(taken[at] & 0xffffffffu);
        result.pages.emplace_back(page, headerBytes + index * frameBytes + frameHeaderBytes);
    }
    return result;
}

WriteAheadLogChange writeAheadLogChange(const FileRead& log, const FileRead& file, const WriteAheadLogBounds& bounds) {
    const WriteAheadLogPages committed = writeAheadLogPages(log, bounds);
    if (!committed.complete)
        return WriteAheadLogChange::unknown;
    const qsizetype pageSize = committed.pageSize;
    std::vector<char> logPage(static_cast<size_t>(pageSize));
    std::vector<char> filePage(static_cast<size_t>(pageSize));
    for (const auto& [page, offset] : committed.pages) {
        if (bounds.expired() || log(offset, logPage.data(), pageSize) != pageSize)
            return WriteAheadLogChange::unknown; // stopped, or the log was cut meanwhile
        if (file(qint64(page - 1) * pageSize, filePage.data(), pageSize) != pageSize ||
            std::memcmp(logPage.data(), filePage.data(), size_t(pageSize)) != 0)
            return WriteAheadLogChange::pageChanged;
    }
    return WriteAheadLogChange::none;
}

WriteAheadLogChange writeAheadLogChangeOfFiles(const QString& logPath, const QString& databasePath, double seconds) {
    const FileDescriptor log = openForReading(logPath);
    const FileDescriptor database = openForReading(databasePath);
    const auto reader = [](const FileDescriptor& file) {
        return [fd = file.get()](qint64 offset, char* into, qsizetype size) {
            return fd < 0 ? qsizetype(0) : readAt(fd, offset, into, size);
        };
    };
    const double deadline = monotonicSeconds() + seconds;
    WriteAheadLogBounds bounds;
    bounds.expired = [deadline] { return monotonicSeconds() >= deadline; };
    return writeAheadLogChange(reader(log), reader(database), bounds);
}

} // namespace orvik
