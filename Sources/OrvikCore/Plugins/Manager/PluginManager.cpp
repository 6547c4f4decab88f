/*
 * Connects callers on any thread to the plugin manager's core, whose state belongs to one serial
 * executor. Public methods start work on the core and return futures, while subscriptions pass
 * revisions and events through a small mutex-guarded state shared by both sides. Inside the core,
 * bump() is the point where a permission change takes effect: it revokes what was pending, raises
 * the revision, cancels runs and then tells the observers. The last part reads and writes the
 * approvals file, refusing anything but a regular file of limited size.
 */
#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

// Ends a subscriber's wait that no value will answer: the waiting future is cancelled.
template <class T>
void cancelWaiter(const std::unique_ptr<QPromise<T>>& waiter) {
    if (waiter) {
        // Cancelled before it is finished, so whoever sees the future end already finds it
        // cancelled rather than complete without a value.
        waiter->future().cancel();
        waiter->finish();
    }
}


QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

} // namespace

// MARK: - Change subscriptions

void PluginChangeSubscription::State::send(std::int64_t revision) {
    // The waiter is taken under the lock but answered after it is released: addResult() and
    // finish() can run a continuation at once, and one that calls next() or take() would lock the
    // same non-recursive mutex again.
    std::unique_ptr<QPromise<std::int64_t>> waiting;
    {
        const std::lock_guard guard(lock);
        waiting = std::move(waiter);
        // Stored only when nobody waits, just as next() leaves a waiter only when nothing is
        // unread, so `unread` and `waiter` are never both set.
        if (!waiting)
            unread = revision; // an older unread revision is dropped
    }
    if (waiting) {
        waiting->addResult(revision);
        waiting->finish();
    }
}

PluginChangeSubscription::~PluginChangeSubscription() {
    std::unique_ptr<QPromise<std::int64_t>> waiting;
    {
        const std::lock_guard guard(state_->lock);
        waiting = std::move(state_->waiter);
    }
    cancelWaiter(waiting);
    // The manager may still send until its turn that forgets the subscription; the shared state
    // stays alive for that and the value goes unread.
    if (drop_)
        drop_();
}

QFuture<std::int64_t> PluginChangeSubscription::next() {
    std::unique_ptr<QPromise<std::int64_t>> replaced;
    QFuture<std::int64_t> future;
    {
        const std::lock_guard guard(state_->lock);
        if (state_->unread)
            return readyFuture(*std::exchange(state_->unread, std::nullopt));
        replaced = std::move(state_->waiter);
        state_->waiter = std::make_unique<QPromise<std::int64_t>>();
        state_->waiter->start();
        // Taken while the lock is held, because once it is released send() may move the promise
        // out, finish it and destroy it.
        future = state_->waiter->future();
    }
    cancelWaiter(replaced);
    return future;
}

std::optional<std::int64_t> PluginChangeSubscription::take() {
    const std::lock_guard guard(state_->lock);
    return std::exchange(state_->unread, std::nullopt);
}

// MARK: - Automation subscriptions

void PluginAutomationSubscription::State::offer(PluginAutomationEvent event) {
    // Follows the same handover as the revision State's send(), but queues events instead of
    // keeping the newest one. `event` is moved into the queue only when there is no waiter, so it
    // is still whole when a waiter is answered below.
    std::unique_ptr<QPromise<PluginAutomationEvent>> waiting;
    {
        const std::lock_guard guard(lock);
        waiting = std::move(waiter);
        if (!waiting) {
            unread.push_back(std::move(event));
            // With 32 events unread, the next one makes 33 and the oldest is dropped.
            while (unread.size() > PluginAutomationSubscription::bufferLimit)
                unread.pop_front();
        }
    }
    if (waiting) {
        waiting->addResult(std::move(event));
        waiting->finish();
    }
}

PluginAutomationSubscription::~PluginAutomationSubscription() {
    std::unique_ptr<QPromise<PluginAutomationEvent>> waiting;
    {
        const std::lock_guard guard(state_->lock);
        waiting = std::move(state_->waiter);
    }
    cancelWaiter(waiting);
    if (drop_)
        drop_();
}

QFuture<PluginAutomationEvent> PluginAutomationSubscription::next() {
    std::unique_ptr<QPromise<PluginAutomationEvent>> replaced;
    QFuture<PluginAutomationEvent> future;
    {
        const std::lock_guard guard(state_->lock);
        if (!state_->unread.empty()) {
            PluginAutomationEvent event = std::move(state_->unread.front());
            state_->unread.pop_front();
            return readyFuture(std::move(event));
        }
        replaced = std::move(state_->waiter);
        state_->waiter = std::make_unique<QPromise<PluginAutomationEvent>>();
        state_->waiter->start();
        future = state_->waiter->future();
    }
    cancelWaiter(replaced);
    return future;
}

std::optional<PluginAutomationEvent> PluginAutomationSubscription::take() {
    const std::lock_guard guard(state_->lock);
    if (state_->unread.empty())
        return std::nullopt;
    PluginAutomationEvent event = std::move(state_->unread.front());
    state_->unread.pop_front();
    return event;
}

// MARK: - Manager

const QStringList& PluginManager::reservedIdentifiers() {
    // Built on first use, which C++ makes thread-safe for a local static. The core copies the list
    // into `trustedIDs`, so an identifier added here also joins that list.
    static const QStringList identifiers{
        QStringLiteral("com.orvik.analytics"),          QStringLiteral("com.orvik.input-tools"),
        QStringLiteral("com.orvik.notes-template"),     QStringLiteral("com.orvik.json-tools"),
        QStringLiteral("com.orvik.database-tools"),     QStringLiteral("com.orvik.json-editing"),
        QStringLiteral("com.orvik.embedding-inspector"), QStringLiteral("com.orvik.jsonl-import"),
        QStringLiteral("com.orvik.notes-app"),          QStringLiteral("com.orvik.jsonl-export"),
    };
    return identifiers;
}

// The empty state path means no history store, an empty storage root and an empty set of approvals
// when they are read.
PluginManager::PluginManager() : PluginManager(QString(), QString(), QString(), nullptr, {}) {}

PluginManager::PluginManager(QString bundledRoot, QString userRoot, QString statePath,
                             std::shared_ptr<PluginRunner> runner, PluginManagerServices services)
    : core_(std::make_shared<Core>(*this, std::move(bundledRoot), std::move(userRoot), std::move(statePath),
                                   std::move(runner), std::move(services))) {}

// Jobs of the core call announce() on this object, so the core is let go while the other members
// and the QObject base still exist.
PluginManager::~PluginManager() { core_.reset(); }

// Set once as the core is made, so any thread may read it.
const std::shared_ptr<PluginRunner>& PluginManager::runner() const noexcept { return core_->runner; }

void PluginManager::announce(std::int64_t revision) {
    // Stored before the signal, so a slot that calls generation() does not read an older number
    // than the one it was given.
    announced_.store(revision);
    Q_EMIT changed(revision);
}

std::unique_ptr<PluginChangeSubscription> PluginManager::changes() {
    auto state = std::make_shared<PluginChangeSubscription::State>();
    state->unread = announced_.load();
    const QUuid id = QUuid::createUuid();
    const std::shared_ptr<ActorMailbox> mailbox = core_->mailbox();
    // The jobs hold a plain pointer to the core, which is valid because the core closes the
    // mailbox as it is destroyed. The drop callback shares ownership of the mailbox, so a
    // subscription may outlive the manager and still post to it.
    Core* core = core_.get();
    // Registered on the manager's next turn, which sends the revision then in force (a bump in
    // between is not missed); forgotten on the turn after the subscription is dropped.
    mailbox->post([core, id, state, initial = state->unread] {
        core->observers.emplace(id, state);
        // If 4 was announced when the subscription was made and the core is at 5 by this turn, 5
        // is sent and replaces an unread 4. With equal numbers nothing is sent, so the subscriber
        // does not get 4 twice.
        if (core->generation != initial)
            state->send(core->generation);
    });
    return std::unique_ptr<PluginChangeSubscription>(
        new PluginChangeSubscription(state, [mailbox, core, id] { mailbox->post([core, id] { core->observers.erase(id); }); }));
}

std::unique_ptr<PluginAutomationSubscription> PluginManager::automationEvents() {
    auto state = std::make_shared<PluginAutomationSubscription::State>();
    const QUuid id = QUuid::createUuid();
    const std::shared_ptr<ActorMailbox> mailbox = core_->mailbox();
    Core* core = core_.get();
    mailbox->post([core, id, state] { core->automationObservers.emplace(id, state); });
    return std::unique_ptr<PluginAutomationSubscription>(new PluginAutomationSubscription(
        state, [mailbox, core, id] { mailbox->post([core, id] { core->automationObservers.erase(id); }); }));
}

QFuture<std::int64_t> PluginManager::contextRevision() {
    // Reads the core's own number on its executor, whereas generation() reads the last announced
    // copy without waiting.
    return core_->call([core = core_.get()] { return core->generation; });
}

QFuture<QList<InstalledPlugin>> PluginManager::installed() {
    return core_->call([core = core_.get()] { return core->pluginList(); });
}

QFuture<void> PluginManager::discardInstallation(QUuid review) {
    return core_->call([core = core_.get(), review] { core->installations.erase(review); });
}

QFuture<QList<InstalledPlugin>> PluginManager::discover(CancellationToken token) {
    return core_->discover(std::move(token)).future();
}

QFuture<PluginInstallReview> PluginManager::reviewInstallation(QString folder) {
    return core_->reviewInstallation(std::move(folder)).future();
}

QFuture<QList<InstalledPlugin>> PluginManager::install(QUuid review, bool approved, CancellationToken token) {
    return core_->install(review, approved, std::move(token)).future();
}

QFuture<QList<InstalledPlugin>> PluginManager::setEnabled(QString plugin, bool enabled, bool consent,
                                                          CancellationToken token) {
    return core_->setEnabled(std::move(plugin), enabled, consent, std::move(token)).future();
}

// MARK: - State

PluginManager::Core::Entry PluginManager::Core::Entry::withoutRegistrations() const {
    // Starts from a fresh Entry and copies only the fields below, so everything else, such as
    // `commands`, returns to its default. A new field that must survive a reload of the
    // registrations has to be added here.
    Entry copy;
    copy.package = package;
    copy.trusted = trusted;
    copy.isolated = isolated;
    copy.enabled = enabled;
    copy.registrationError = registrationError;
    copy.lastRunError = lastRunError;
    return copy;
}

// The parameter `statePath` is moved from early in the list, so later initializers must read
// `this->statePath`. For "/data/approvals.json" the history goes to "/data/PluginHistory" and the
// storage to "/data/PluginStorage". `storage` is built from `storageRoot`, so that member must be
// initialized first.
PluginManager::Core::Core(PluginManager& owner, QString bundledRoot, QString userRoot, QString statePath,
                          std::shared_ptr<PluginRunner> runner, PluginManagerServices services)
    : streaming(std::move(services.streaming)), appService(std::move(services.apps)), owner(owner),
      bundledRoot(std::move(bundledRoot)), userRoot(std::move(userRoot)),
      statePath(std::move(statePath)),
      historyStore(this->statePath.isEmpty()
                       ? nullptr
                       : std::make_shared<PluginHistoryDatabase>(folderOf(this->statePath) + QStringLiteral("/PluginHistory"))),
      storageRoot(this->statePath.isEmpty() ? QString() : folderOf(this->statePath) + QStringLiteral("/PluginStorage")),
      trustedIDs(PluginManager::reservedIdentifiers()), runner(std::move(runner)), storage(storageRoot),
      executor_(std::make_unique<SerialExecutor>(QStringLiteral("PluginManager"))) {
    mailbox_ = std::make_shared<ActorMailbox>(*executor_);
}

PluginManager::Core::~Core() {
    // No job runs after this: a waiting operation is destroyed instead of resumed.
    mailbox_->close();
    // Destroyed after the mailbox is closed, since the mailbox was built on a reference to it.
    executor_.reset();
    for (auto& [plugin, run] : tasks)
        run.token.cancel();
}

void PluginManager::Core::notify() {
    // Observers are sent the number before announce() stores it, so a subscriber resumed in
    // between can still read the previous one from generation(); the delivered value is the
    // current one.
    for (const auto& [id, observer] : observers)
        observer->send(generation);
    owner.announce(generation);
}

void PluginManager::Core::revokeCommandOutputs() {
    for (const auto& [plugin, output] : commandOutputs) {
        // An output may have no lease. Where there is one it is revoked before clear(), which
        // removes the entry it is reached through.
        if (output.lease)
            output.lease->revoke();
    }
    commandOutputs.clear();
}

void PluginManager::Core::revokeJobs() {
    revokeCommandOutputs();
    recordReads.clear();
    for (const auto& [id, lease] : jobLeases)
        lease->revoke();
    jobLeases.clear();
    jobDrafts.clear();
}

void PluginManager::Core::revokeImports() {
    for (const auto& [id, lease] : importLeases)
        lease->revoke();
    importLeases.clear();
    importDrafts.clear();
}

void PluginManager::Core::revokeExports() {
    for (const auto& [id, lease] : exportLeases)
        lease->revoke();
    exportLeases.clear();
    exportDrafts.clear();
}

void PluginManager::Core::revokeAppCreations() {
    for (const auto& [id, lease] : appCreations)
        lease->revoke();
    appCreations.clear();
}

void PluginManager::Core::bump() {
    // Everything prepared under the old revision goes before the number changes, and observers
    // hear of it last: when 8 is announced, no job, import, export or output kept under 7 is left.
    // Install reviews in `installations` are not touched here.
    revokeJobs();
    revokeImports();
    revokeExports();
    revokeAppCreations();
    ++generation;
    for (const auto& [plugin, run] : tasks)
        run.token.cancel();
    tasks.clear();
    notify();
}

QList<InstalledPlugin> PluginManager::Core::pluginList() const {
    QList<InstalledPlugin> list;
    for (const auto& [id, entry] : entries) {
        InstalledPlugin row;
        row.id = entry.package.manifest.id;
        row.name = entry.package.manifest.name;
        row.permissions = entry.package.manifest.permissions;
        row.trusted = entry.trusted;
        row.enabled = entry.enabled;
        row.commands = entry.commands;
        // A registration error hides the last run's error, which shows only when registration
        // recorded none.
        row.error = entry.registrationError ? entry.registrationError : entry.lastRunError;
        row.executionAllowed = entry.eligible();
        list.append(row);
    }
    // Appended after the entries, so the stable sort below lists an installed plugin before a
    // failure of the same name.
    list.append(failures);
    // Canonically equivalent names compare equal; case counts; no locale.
    std::stable_sort(list.begin(), list.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
        return a.name.normalized(QString::NormalizationForm_C) < b.name.normalized(QString::NormalizationForm_C);
    });
    return list;
}

// MARK: - Approvals

QMap<QString, PluginApproval> PluginManager::Core::readApprovals() const {
    if (statePath.isEmpty())
        return {};
    const QByteArray path = QFile::encodeName(statePath);
    // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the file type check then refuses.
    const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid()) {
        // No file yet means no decisions yet, so every plugin counts as disabled; other failures
        // are reported rather than taken for an empty list.
        if (errno == ENOENT)
            return {};
        if (errno == ELOOP)
            throw pluginRefusal(pluginManagerMessages::approvalFileNotRegular);
        throw FileError::fromErrno(errno, QStringLiteral("open"), statePath);
    }
    struct stat info {};
    // Inspects the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), statePath);
    if (!S_ISREG(info.st_mode))
        throw pluginRefusal(pluginManagerMessages::approvalFileNotRegular);
    if (info.st_size > approvalFileLimit)
        throw pluginRefusal(pluginManagerMessages::approvalFileTooLarge);
    const QByteArray bytes = readUpTo(fd.get(), approvalFileLimit, statePath);
    // Checked again on the bytes themselves, because the file can grow after fstat().
    if (bytes.size() > approvalFileLimit)
        throw pluginRefusal(pluginManagerMessages::approvalFileTooLarge);
    const JsonReader reader = JsonReader::parse(bytes);
    QMap<QString, PluginApproval> read;
    for (const QString& plugin : reader.object().keys())
        read.insert(plugin, PluginApproval::fromJson(reader.objectMember(plugin)));
    return read;
}

namespace {

QByteArray encodeApprovals(const QMap<QString, PluginApproval>& approvals) {
    CompactJsonWriter writer;
    pluginItemRules::writeObject(writer, approvals);
    return writer.take();
}

} // namespace

// Works on a copy and leaves `approvals` as it is, so a failure changes nothing in memory. The
// caller gets the new map only after the file has been replaced and must store it itself.
QMap<QString, PluginApproval> PluginManager::Core::writeApproval(const QString& plugin,
                                                                 const PluginApproval& approval) const {
    QMap<QString, PluginApproval> copy = approvals;
    copy.insert(plugin, approval);
    QByteArray bytes = encodeApprovals(copy);
    if (bytes.size() > approvalFileLimit) {
        // Approvals are never pruned; a plugin can always be turned off, since an absent member
        // means disabled.
        if (approval.enabled)
            throw pluginRefusal(pluginManagerMessages::approvalFileTooLarge);
        // If the stored approvals take 65,500 bytes and disabling a plugin not yet listed would
        // make 65,700, its member is left out and the old size remains. Enabling in the same
        // situation is refused, since that decision cannot be expressed by absence.
        copy.remove(plugin);
        bytes = encodeApprovals(copy);
    }
    makePrivateFolder(folderOf(statePath), true);
    struct stat info {};
    // lstat() looks at a link itself, so a link is refused here as it is in readApprovals(). A
    // failed call, as when no file exists yet, goes on to the write.
    if (::lstat(QFile::encodeName(statePath).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw pluginRefusal(pluginManagerMessages::approvalFileNotRegular);
    replaceFileDurably(statePath, bytes);
    return copy;
}

} // namespace orvik
