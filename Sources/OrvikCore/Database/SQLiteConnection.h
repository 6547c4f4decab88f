#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace orvik {

class SQLiteStatement;

// One open SQLite connection. Every connection of the program is made by `open`, which runs the
// one open sequence: a relative file name made absolute (never read as a URI), flags,
// snapshot-store refusal for writable opens, extended result codes, the busy timeout, the
// full-text tokenizer function kept from addresses and defensive mode on, foreign keys on, and
// query_only for read-only connections. A connection closes when its last holder (its opener or a
// live statement) lets go.
class SQLiteConnection : public std::enable_shared_from_this<SQLiteConnection> {
public:
    struct Options {
        bool readOnly = true;
        std::shared_ptr<CancellationHandle> cancellation; // a new handle when not given
        bool create = false;
        // Writable opens of a file below this folder are refused with code 8: by default the
        // snapshot store, whose own writers alone clear it.
        std::optional<QString> writeProtectedFolder = snapshotStoreFolder();
        // The path is a "file:" URI, its path percent-encoded.
        bool allowURI = false;
        bool inMemory = false;
        // Only one thread ever uses the connection (interrupting it from another stays safe):
        // SQLite then takes no lock of its own on every call.
        bool singleThread = false;
    };

    static constexpr int busyTimeoutMilliseconds = 1200;

    static std::shared_ptr<SQLiteConnection> open(const QString& path, Options options);
    // Refuses (code 1, "This is not a regular file.") a database file that exists and is not a
    // regular file once links are followed, and a journal, log or index beside it that exists and
    // is not a regular file itself (a symbolic link is refused, whatever it points to): SQLite
    // opens the companions itself, and opening a FIFO waits for a writer for ever. Checks without
    // opening anything; a companion that appears afterwards is not seen. `open` runs it on every
    // file name.
    static void requireRegularFiles(const QString& path);
    // The sqlite3_open_v2 flags of an open.
    static int openFlags(bool readOnly, bool create, bool allowURI);

    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    sqlite3* db() const noexcept { return db_; }
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }
    bool readOnly() const noexcept { return readOnly_; }

    // Runs the first statement of the text to its end, discarding rows. Failures carry the SQL
    // text in square brackets after their detail.
    void execute(const QByteArray& sql, const QList<SQLiteValue>& values = {});
    void execute(const QString& sql, const QList<SQLiteValue>& values = {}) { execute(sql.toUtf8(), values); }
    // A prepared statement with the values bound.
    SQLiteStatement prepare(const QByteArray& sql, const QList<SQLiteValue>& values = {});
    SQLiteStatement prepare(const QString& sql, const QList<SQLiteValue>& values = {});

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any failure, including a cancel of the
    // calling task, rolls back and is rethrown.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        CancellationToken::checkCurrent();
        execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                CancellationToken::checkCurrent();
                execute(QByteArrayLiteral("COMMIT"));
            } else {
                auto result = body();
                CancellationToken::checkCurrent();
                execute(QByteArrayLiteral("COMMIT"));
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }

    // A progress handler or commit hook of the connection: SQLite calls `callback` with `context`
    // (every `steps` virtual-machine steps for a progress handler); a return of 1 stops the
    // statement or turns the commit into a rollback. An empty callback means none.
    struct Callback {
        int (*callback)(void*) = nullptr;
        void* context = nullptr;
        int steps = 0;
    };
    // Install `handler` and return the one it replaces, which the installer puts back when it is
    // done: SQLite cannot be asked which handler it holds, so every installer goes through here.
    Callback exchangeProgressHandler(Callback handler);
    Callback exchangeCommitHook(Callback hook);

    // The error for a result code, with the connection's current message.
    DatabaseError error(int code) const;

    // Rolls back the transaction the connection is inside, if any; a failure of the rollback is
    // not reported (the failure that led here is the one worth reporting).
    void rollbackQuietly() noexcept;

    // Reads the file's text encoding. On a UTF-16 file, text is from then on read through SQLite's
    // UTF-16 interface and held in the form of `utf8FromUtf16`, and text values are bound back
    // through it, so text that is not valid Unicode (a lone surrogate) keeps its code units from a
    // read to a bind: SQLite's own UTF-8 conversion would make it U+FFFD or merge it with the unit
    // after it. Connections that address rows by values they read (the browse reader, the writer)
    // ask for it; returns whether the file stores UTF-16.
    bool followTextEncoding();
    bool readsUtf16Text() const noexcept { return utf16Text_; }

private:
    SQLiteConnection(sqlite3* db, std::shared_ptr<CancellationHandle> cancellation, bool readOnly);

    sqlite3* db_;
    std::shared_ptr<CancellationHandle> cancellation_;
    bool readOnly_;
    bool utf16Text_ = false;
    Callback progressHandler_;
    Callback commitHook_;
};

// One prepared statement. It keeps its connection open while it lives and is finalized when it
// goes away.
class SQLiteStatement {
public:
    SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, const QByteArray& sql);
    // Takes ownership of an already prepared statement.
    SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, sqlite3_stmt* handle);
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;
    ~SQLiteStatement();

    sqlite3_stmt* handle() const noexcept { return handle_; }
    const std::shared_ptr<SQLiteConnection>& connection() const noexcept { return connection_; }

    // Binds positions 1..n. Deferred values are never bound.
    void bind(const QList<SQLiteValue>& values);
    // True when a row is ready, false when done.
    bool step();
    // A column of the current row. Without `full`, texts over 65,536 bytes and every blob stay
    // deferred and only their byte counts are read. Text is read through the UTF-16 interface when
    // the connection follows a UTF-16 file (`followTextEncoding`).
    SQLiteValue value(int column, bool full = false) const;
    // As the short read, except that a blob of at most 65,536 bytes is loaded whole: identity
    // values must carry their content to address a row again.
    SQLiteValue boundedValue(int column) const;
    QList<SQLiteValue> row(bool full = false) const;
    QStringList names() const;
    int columnCount() const;

private:
    std::shared_ptr<SQLiteConnection> connection_;
    sqlite3_stmt* handle_ = nullptr;
};

// Aborts the statements of a connection once a deadline passes: a progress handler runs every
// `steps` virtual-machine steps and interrupts the running statement (result code 9) when the
// deadline has passed. Removed when this object goes away.
class ProgressDeadline {
public:
    enum class Clock { Uptime, Wall };

    ProgressDeadline(std::shared_ptr<SQLiteConnection> connection, int steps, double seconds,
                     Clock clock = Clock::Uptime);
    ~ProgressDeadline();
    ProgressDeadline(const ProgressDeadline&) = delete;
    ProgressDeadline& operator=(const ProgressDeadline&) = delete;

    // Whether the deadline has passed; tells a deadline stop from a cancel.
    bool passed() const;

    // For tests only: while set, every deadline counts as passed, also one already running.
    static void setExpiredForTesting(bool expired);
    // For tests only: while set (and not expired), no deadline passes, also one already running,
    // so that what a test of other things asks runs to its end however loaded the machine.
    static void setHeldForTesting(bool held);

    struct Cell {
        Clock clock;
        double deadline; // seconds on the chosen clock
    };

private:
    std::shared_ptr<SQLiteConnection> connection_;
    std::unique_ptr<Cell> cell_;
    SQLiteConnection::Callback previous_;
};

} // namespace orvik
