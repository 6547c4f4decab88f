#include "OrvikCore/Document/OpenDatabase.h"

#include "OrvikCore/Database/DatabaseMonitor.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <QPointer>
#include <QPromise>

#include <sqlite3.h>

#include <algorithm>

namespace orvik {

OpenDatabase::OpenDatabase(bool snapshot, QObject* parent)
    : QObject(parent), snapshot_(snapshot), reader_(std::make_unique<DatabaseReader>()),
      writer_(std::make_unique<DatabaseWriter>()), countReader_(std::make_unique<DatabaseReader>()),
      selectionReader_(std::make_unique<DatabaseReader>()), gate_(*this) {
    // Plugins may write exactly while the gate lets the window write.
    connect(&gate_, &WriteGate::accessChanged, this, &OpenDatabase::updatePluginAccess);
    connect(&live_, &LiveDatabaseModel::observationChanged, this, [this] {
        if (requiresReopen())
            updatePluginAccess();
    });
}

OpenDatabase::~OpenDatabase() {
    if (session_) {
        stopListening(*session_);
        session_->pluginDatabase()->revoke();
        session_->cancellation()->cancel();
    }
}

// MARK: - What the file is

QString OpenDatabase::backupDirectory(const std::optional<QString>& path) {
    // FNV-1a, 64 bits, over the path's UTF-8 bytes: every window on the same file shares one folder.
    const QByteArray text = path ? path->toUtf8() : QByteArrayLiteral("database");
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return dataFolder() + QStringLiteral("/Backups/") + QString::number(static_cast<qulonglong>(hash), 16);
}

QString OpenDatabase::backupDirectory() const { return backupDirectory(path_); }

DatabaseError OpenDatabase::unfinishedChangeKept() {
    return DatabaseError(
        QStringLiteral("The file was not opened. It still holds a change that another program left unfinished."), 1);
}

bool OpenDatabase::sameFile() const {
    if (!path_ || !identity_)
        return false;
    try {
        return fileIdentity(*path_) == identity_;
    } catch (const FileError&) {
        return false;
    }
}

QString OpenDatabase::sentenceFor(const std::exception_ptr& failure, StatementText statement) const {
    // Once the replacement revoked access the writer has no connection, and refuses as a locked
    // writer does; the reason the user needs is the replacement.
    if (failure && gate_.access() == WriteAccess::revoked) {
        try {
            std::rethrow_exception(failure);
        } catch (const DatabaseError& error) {
            if (error.primaryCode() == SQLITE_READONLY)
                return DatabaseError::fileMoved().errorDescription();
        } catch (...) {
        }
    }
    return failureSentence(failure, statement);
}

std::shared_ptr<QueryExecutor> OpenDatabase::makeQueryExecutor() const { return std::make_shared<QueryExecutor>(); }

// MARK: - Opening

FutureTask<OpenDatabase::OpenedFile> OpenDatabase::openFile(QString path, CancellationToken token) {
    auto monitor = std::make_shared<DatabaseMonitor>(path);
    // The first sample fixes the identity of the file that is watched for replacement.
    if (!snapshot_)
        co_await on(this, monitor->sample(token));
    OpenedFile opened;
    bool unfinishedChange = false;
    try {
        opened.objects = co_await on(this, reader_->open(path, token));
    } catch (const DatabaseError& error) {
        // A read-only connection cannot finish what another program left half done.
        if (snapshot_ || !DatabaseWriter::isUnfinishedChange(error))
            throw;
        unfinishedChange = true;
    }
    if (unfinishedChange) {
        if (!confirmRollBack || !confirmRollBack())
            throw unfinishedChangeKept();
        token.throwIfCancelled();
        co_await on(this, writer_->rollBackUnfinishedChange(path, backupDirectory(path), token));
        opened.objects = co_await on(this, reader_->open(path, token));
    }
    if (!snapshot_)
        opened.baseline = (co_await on(this, monitor->sample(token))).revision;
    token.throwIfCancelled();
    std::optional<FileIdentity> identity;
    try {
        identity = fileIdentity(path);
    } catch (const FileError&) {
        // The monitor notices a file that went away; the gate then refuses writes.
    }
    ++generation_;
    monitor_ = std::move(monitor);
    identity_ = identity;
    gate_.restore();
    if (path_ != path) {
        path_ = path;
        Q_EMIT pathChanged();
    }
    co_return opened;
}

FutureTask<std::shared_ptr<DatabaseSession>> OpenDatabase::prepareSession(CancellationToken token) {
    if (!path_)
        throw Cancelled();
    auto session = std::make_shared<DatabaseSession>(*path_);
    try {
        co_await on(this, session->pluginDatabase()->prepare(token));
        token.throwIfCancelled();
    } catch (...) {
        session->pluginDatabase()->revoke();
        closeSessionTask(CancellationToken(), session);
        throw;
    }
    co_return session;
}

void OpenDatabase::adoptSession(std::shared_ptr<DatabaseSession> session) {
    if (session_ == session)
        return;
    if (session_)
        stopListening(*session_);
    session_ = std::move(session);
    if (session_)
        listenForPluginWrites(session_);
    updatePluginAccess();
    Q_EMIT sessionChanged();
}

void OpenDatabase::discardSession(std::shared_ptr<DatabaseSession> session) {
    if (!session || session == session_)
        return;
    session->pluginDatabase()->revoke();
    closeSessionTask(CancellationToken(), std::move(session));
}

void OpenDatabase::startWatching(quint64 baseline) {
    if (snapshot_ || !monitor_)
        return;
    QPointer<OpenDatabase> weak(this);
    live_.start(
        monitor_,
        [weak] {
            if (weak)
                Q_EMIT weak->fileChanged();
        },
        [weak] {
            if (weak)
                weak->replaced();
        });
    live_.setAcknowledged(baseline);
}

OpenDatabase::OwnWrite OpenDatabase::markOwnWrite() {
    if (snapshot_ || !monitor_)
        return {};
    return monitor_->markOwnWrite();
}

FutureTask<void> OpenDatabase::acknowledgeOwnWrite(OwnWrite write, CancellationToken token) {
    if (snapshot_ || !monitor_)
        co_return;
    const std::shared_ptr<DatabaseMonitor> monitor = monitor_;
    const std::uint64_t opening = generation_;
    if (beforeAcknowledgementForTesting_)
        co_await whenDone(this, beforeAcknowledgementForTesting_());
    const DatabaseObservation seen = co_await on(this, monitor->sample(token, std::move(write)));
    if (token.isCancelled() || opening != generation_ || monitor != monitor_)
        co_return;
    // Revisions only grow: an older acknowledgement never replaces a newer one.
    live_.setAcknowledged(std::max(live_.acknowledged(), seen.revision));
}

void OpenDatabase::setBeforeAcknowledgementForTesting(std::function<QFuture<void>()> hook) {
    beforeAcknowledgementForTesting_ = std::move(hook);
}

void OpenDatabase::listenForPluginWrites(const std::shared_ptr<DatabaseSession>& session) {
    // The listener runs on the plugin database's actor, the release on the thread that asks for a
    // write. Both are taken away before this object goes, and taking them away waits for a call
    // that runs, so a post always finds this object; what it posts is dropped should this object
    // go before it arrives.
    const std::weak_ptr<DatabaseSession> weak(session);
    // Each plugin write transaction marks the monitor of the opening the session belongs to; once
    // that monitor has gone there is nothing to mark.
    session->pluginDatabase()->setWriteMark(
        [monitor = std::weak_ptr<DatabaseMonitor>(monitor_)]() -> std::shared_ptr<void> {
            if (const std::shared_ptr<DatabaseMonitor> watching = monitor.lock())
                return std::make_shared<OwnWrite>(watching->markOwnWrite());
            return nullptr;
        });
    session->pluginDatabase()->setCommitListener([this, weak] {
        postToGui(this, [this, weak] {
            if (const std::shared_ptr<DatabaseSession> committed = weak.lock(); committed && committed == session_)
                pluginWriteTask(CancellationToken());
        });
    });
    if (!beforePluginWrite_) {
        session->pluginDatabase()->setBeforeWrite({});
        return;
    }
    session->pluginDatabase()->setBeforeWrite([this, weak] {
        // Finished once the window has let go; a promise dropped unfinished (this object went
        // first) finishes as cancelled, and the write goes on to meet its own checks.
        auto released = std::make_shared<QPromise<void>>();
        released->start();
        QFuture<void> future = released->future();
        postToGui(this, [this, weak, released] {
            const std::shared_ptr<DatabaseSession> writing = weak.lock();
            if (writing && writing == session_ && beforePluginWrite_)
                releaseForPluginWriteTask(CancellationToken(), released);
            else
                released->finish();
        });
        return future;
    });
}

void OpenDatabase::stopListening(DatabaseSession& session) {
    session.pluginDatabase()->setWriteMark({});
    session.pluginDatabase()->setCommitListener({});
    session.pluginDatabase()->setBeforeWrite({});
}

void OpenDatabase::setBeforePluginWrite(std::function<QFuture<void>()> release) {
    beforePluginWrite_ = std::move(release);
    if (session_)
        listenForPluginWrites(session_);
}

GuiTask OpenDatabase::releaseForPluginWriteTask(CancellationToken, std::shared_ptr<QPromise<void>> released) {
    co_await whenDone(this, beforePluginWrite_());
    released->finish();
}

GuiTask OpenDatabase::pluginWriteTask(CancellationToken token) {
    co_await whenDone(this, acknowledgeOwnWrite({}, token).future());
    Q_EMIT pluginWriteCommitted();
}

FutureTask<QList<DatabaseObject>> OpenDatabase::open(QString path, CancellationToken token) {
    const OpenedFile opened = co_await on(this, openFile(path, token).future());
    adoptSession(co_await on(this, prepareSession(token).future()));
    startWatching(opened.baseline);
    co_return opened.objects;
}

void OpenDatabase::replaced() {
    // Plugins and the writer lose the file before anyone hears of the replacement.
    if (session_)
        session_->pluginDatabase()->revoke();
    writer_->cancellation()->cancel();
    writer_->lock();
    gate_.revoke();
    Q_EMIT fileReplaced();
}

// MARK: - The lock

FutureTask<void> OpenDatabase::unlock(std::optional<WriteGate::Binding> asked, CancellationToken token) {
    if (!path_ || snapshot_)
        throw Cancelled();
    const WriteGate::Binding binding = asked.value_or(gate_.binding());
    co_await on(this, writer_->unlock(*path_));
    if (!token.isCancelled() && gate_.binding() == binding && session_ && !requiresReopen() && sameFile()) {
        gate_.setUnlocked(true);
        co_return;
    }
    // The file was closed, reopened or replaced while the connection opened: writing must not
    // start on whatever is open now.
    co_await on(this, writer_->lock());
    gate_.setUnlocked(false);
}

FutureTask<void> OpenDatabase::lock(CancellationToken) {
    // Plugins lose write access before anything else happens, so a plugin write that already
    // holds a ticket fails its final check.
    withdrawPluginWrites();
    co_await on(this, writer_->lock());
    gate_.setUnlocked(false);
}

void OpenDatabase::withdrawPluginWrites() {
    if (session_)
        session_->pluginDatabase()->writePolicy()->update(false);
}

void OpenDatabase::dropWriteAccess() {
    withdrawPluginWrites();
    gate_.setUnlocked(false);
    writer_->lock(); // never fails; later calls queue behind it
}

void OpenDatabase::updatePluginAccess() {
    if (session_)
        session_->pluginDatabase()->writePolicy()->update(gate_.access() == WriteAccess::writable);
}

// MARK: - Closing

void OpenDatabase::closeSession() {
    if (!session_)
        return;
    stopListening(*session_);
    session_->pluginDatabase()->revoke();
    session_->cancellation()->cancel();
    closeSessionTask(CancellationToken(), std::move(session_));
    session_.reset();
    Q_EMIT sessionChanged();
}

GuiTask OpenDatabase::closeSessionTask(CancellationToken, std::shared_ptr<DatabaseSession> session) {
    // Holds the session until its connection has closed.
    co_await whenDone(this, session->close());
}

void OpenDatabase::stopWatching() { live_.stop(); }

void OpenDatabase::interruptReaders() {
    reader_->cancellation()->cancel();
    countReader_->cancellation()->cancel();
    selectionReader_->cancellation()->cancel();
}

FutureTask<void> OpenDatabase::closeConnections(CancellationToken) {
    co_await whenDone(this, writer_->lock());
    gate_.setUnlocked(false);
    co_await whenDone(this, reader_->close());
    co_await whenDone(this, countReader_->close());
    co_await whenDone(this, selectionReader_->close());
}

} // namespace orvik
