#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseMonitor.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class DatabaseReader;
class DatabaseSession;
class DatabaseWriter;
class QueryExecutor;

// One database file as a window has it open: everything a feature of the window needs of that
// file, bound to its path once per opening. It owns the browsing, counting and selection readers,
// the writer, the live monitor, the session with its plugin database, the file's identity, the
// recovery-backup folder and the write gate. It needs no widget: a test, a benchmark or a
// command-line tool opens a file, reads, writes behind the gate and closes it with this alone.
// Lives on the thread that made it (the GUI thread in the application), which must run an
// event loop while its futures are pending.
class OpenDatabase : public QObject {
    Q_OBJECT
public:
    // What opening a file found: its objects, and the monitor revision the window starts from.
    struct OpenedFile {
        QList<DatabaseObject> objects;
        quint64 baseline = 0;
    };

    // A write of the window's own, marked on the live monitor (markOwnWrite).
    using OwnWrite = DatabaseMonitor::OwnWrite;

    // A snapshot database is never written and not watched for outside changes.
    explicit OpenDatabase(bool snapshot = false, QObject* parent = nullptr);
    ~OpenDatabase() override;

    // MARK: What the file is
    bool snapshot() const { return snapshot_; }
    const std::optional<QString>& path() const { return path_; }
    const std::optional<FileIdentity>& identity() const { return identity_; }
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<DatabaseSession>& session() const { return session_; }
    // Every window on the same path shares one recovery-backup folder.
    QString backupDirectory() const;
    static QString backupDirectory(const std::optional<QString>& path);
    // Whether the file at the path is still the one that was opened (none opened: false).
    bool sameFile() const;
    // The file was replaced, deleted or became unreadable, as the live monitor last saw it.
    bool requiresReopen() const { return live_.requiresReopen(); }
    // The sentence the user reads for a failure of work on this file (failureSentence): a write
    // that the replacement of the file stopped says that the file was replaced. `statement` tells
    // whether the text of a failing statement stays in the sentence.
    QString sentenceFor(const std::exception_ptr& failure, StatementText statement = StatementText::shown) const;

    // MARK: The actors (constant for the object's life)
    DatabaseReader& reader() { return *reader_; }
    DatabaseReader& countReader() { return *countReader_; }
    DatabaseReader& selectionReader() { return *selectionReader_; }
    DatabaseWriter& writer() { return *writer_; }
    LiveDatabaseModel& live() { return live_; }
    const LiveDatabaseModel& live() const { return live_; }
    WriteGate& gate() { return gate_; }
    const WriteGate& gate() const { return gate_; }
    // A new executor for SQL typed by the user (each window's query editor has its own).
    std::shared_ptr<QueryExecutor> makeQueryExecutor() const;

    // Asked while a file is opened that another program stopped in the middle of a change to
    // (DatabaseWriter::isUnfinishedChange): true to copy the file and its journal or log into the
    // recovery-backup folder, roll the change back and open the file; installed by the window. Not
    // asked for a snapshot. Without it, or on false, the opening fails with unfinishedChangeKept().
    std::function<bool()> confirmRollBack;
    // The failure of an opening that left another program's unfinished change in the file.
    static DatabaseError unfinishedChangeKept();
    // Asked on this object's thread before every plugin write through the published session,
    // whatever flow made it (a command, a job, a record change, an import, a materialization, an
    // App upgrade or adoption), to end what the window itself holds on the file (its own query's
    // pending statement): the write begins once the future has finished. Installed by the window;
    // without it plugin writes ask nothing. Applies to the published session and every later one.
    void setBeforePluginWrite(std::function<QFuture<void>()> release);

    // MARK: Opening, in the steps a window publishes between
    // Samples the file, opens the browsing reader and samples again (opening a WAL database can
    // create its companions, which must not read as an outside change). A file holding another
    // program's unfinished change is rolled back first when `confirmRollBack` agrees. Binds the
    // path and the file identity on success; a failure leaves nothing bound.
    FutureTask<OpenedFile> openFile(QString path, CancellationToken token);
    // Makes and prepares the session of the bound file; publishes nothing.
    FutureTask<std::shared_ptr<DatabaseSession>> prepareSession(CancellationToken token);
    // Publishes a prepared session.
    void adoptSession(std::shared_ptr<DatabaseSession> session);
    // Closes a prepared session that will not be published.
    void discardSession(std::shared_ptr<DatabaseSession> session);
    // Starts the live monitor from `baseline` (nothing for a snapshot).
    void startWatching(quint64 baseline);
    // Marks a write of the window's own to the file (DatabaseMonitor::OwnWrite), taken before the
    // write begins and handed to acknowledgeOwnWrite once it has ended: no sample of the live
    // monitor taken in between, whenever it lands, reads the write as another program's. Empty
    // for a snapshot or before a file is open. Every write a plugin makes through the published
    // session is marked on the plugin database's actor without being asked, from the start of
    // its transaction until its commit has been told.
    OwnWrite markOwnWrite();
    // Samples the file and takes what the live monitor sees now as seen by the window, ending
    // `write` with that sample: called after each of the window's own writes and after its own
    // reading at opening (which can recover a left-over WAL file), so that only other programs'
    // changes show as changes. Nothing for a snapshot or before a file is open; a file opened
    // again meanwhile is left to its own opening. Every write a plugin commits through the
    // published session is acknowledged here without being asked, and then announced
    // (`pluginWriteCommitted`).
    FutureTask<void> acknowledgeOwnWrite(OwnWrite write = {}, CancellationToken token = {});
    // Tests: awaited on this object's thread by every acknowledgement before it samples the file,
    // so that a test can have the live monitor sample the window's own write between the write's
    // end and its acknowledgement.
    void setBeforeAcknowledgementForTesting(std::function<QFuture<void>()> hook);
    // All three steps at once, for callers that publish nothing in between.
    FutureTask<QList<DatabaseObject>> open(QString path, CancellationToken token = {});

    // MARK: The lock
    // Opens the writer and unlocks the gate, unless the file, its session or its state changed
    // since `asked` (the binding when the user asked; now when not given) or while the connection
    // opened: then it stays locked. Fails when the file cannot be written.
    FutureTask<void> unlock(std::optional<WriteGate::Binding> asked = std::nullopt, CancellationToken token = {});
    // Takes plugin write access away first, then drops the writer's connection and locks.
    FutureTask<void> lock(CancellationToken token = {});
    // Plugins can no longer write (until the gate next changes access).
    void withdrawPluginWrites();
    // Locks at once, without waiting for the writer (which locks when it next gets to it).
    void dropWriteAccess();

    // MARK: Closing
    // Revokes plugin access, cancels and closes the session and forgets it (the path stays bound).
    void closeSession();
    // Stops the live monitor.
    void stopWatching();
    // Waits for the writer to lock and every reader to close. The path stays bound.
    FutureTask<void> closeConnections(CancellationToken token = {});
    // Interrupts the statements the readers run (a write in progress is left to finish).
    void interruptReaders();

Q_SIGNALS:
    void pathChanged();
    void sessionChanged();
    // Another program wrote to the file.
    void fileChanged();
    // A plugin committed a write to the file through the published session (any plugin flow of
    // the window: a command, a job, a record change, an import, a materialization, an App
    // upgrade or adoption); the window's view of the file has not read it yet. The write is
    // acknowledged as the window's own before this is emitted.
    void pluginWriteCommitted();
    // The file was replaced, deleted or became unreadable. Access is revoked first.
    void fileReplaced();

private:
    void replaced();
    // Has the published session's plugin database tell of its commits and, when the window asks
    // for it, wait before each write until the window has let go of the file.
    void listenForPluginWrites(const std::shared_ptr<DatabaseSession>& session);
    static void stopListening(DatabaseSession& session);
    GuiTask pluginWriteTask(CancellationToken token);
    GuiTask releaseForPluginWriteTask(CancellationToken token, std::shared_ptr<QPromise<void>> released);
    GuiTask closeSessionTask(CancellationToken token, std::shared_ptr<DatabaseSession> session);
    void updatePluginAccess();

    const bool snapshot_;
    std::unique_ptr<DatabaseReader> reader_;
    std::unique_ptr<DatabaseWriter> writer_;
    std::unique_ptr<DatabaseReader> countReader_;
    std::unique_ptr<DatabaseReader> selectionReader_;
    LiveDatabaseModel live_;
    std::shared_ptr<DatabaseMonitor> monitor_;
    std::optional<QString> path_;
    std::optional<FileIdentity> identity_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<DatabaseSession> session_;
    std::function<QFuture<void>()> beforePluginWrite_;
    std::function<QFuture<void>()> beforeAcknowledgementForTesting_;
    WriteGate gate_;
};

} // namespace orvik
