#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Preview/CellPreviewService.h"
#include "OrvikCore/Query/PendingQueries.h"
#include "OrvikCore/Query/StatementEffects.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class QuerySpoolFile;

// One page of a query result.
struct QueryPage {
    QStringList columns; // empty when the text does not end with a row-returning statement
    QList<QList<SQLiteValue>> rows;
    bool finished = true; // no result rows exist beyond this page
    std::int64_t affected = 0;
    double duration = 0; // seconds since the run started
    // The result ended early because reading it failed; its rows stop where the failure was.
    bool truncated = false;
    // Set when the text stopped before a statement the user did not confirm and that itself
    // deletes or updates rows of a file's table, or drops or alters anything: where that
    // statement begins in the text (UTF-16 units). The statements before it ran (`affected`
    // counts their rows); nothing of it or after it did. The run is held until `resume` or
    // `abandon`.
    std::optional<qsizetype> heldAt;
};

// Whether the user confirmed a text before it runs (the question "Run a potentially destructive
// query?"). An unconfirmed text on a writable connection runs only up to the first statement that
// SQLite says itself deletes or updates rows of a table in a file, or drops or alters anything.
enum class QueryConsent { confirmed, unconfirmed };

struct QuerySafety {
    QuerySafety() = delete;

    // Whether running `sql` on a writable database should be confirmed first: it names DROP,
    // ALTER, DELETE, UPDATE or REPLACE outside comments. Comments are found as SQLite's tokenizer
    // finds them (`sqlTokens`), so "--" or "/*" inside a literal, a quoted name or a parameter
    // starts none. The words themselves are looked for inside literals, names and parameters
    // too: a false alarm costs less than a missed one.
    static bool needsConfirmation(const QString& sql);
};

// The engine of the SQL editor: an actor holding one connection to the user's database. `start`
// runs a text statement by statement and keeps the rows of its last row-returning statement in a
// private spool database, filled lazily page by page. Calls run one at a time on its own executor;
// `cancellation()` interrupts the statement running on the query connection, from any thread.
class QueryExecutor {
public:
    static constexpr int pageRowLimit = 500;
    static constexpr std::int64_t inlineTextLimit = 65536;
    static constexpr std::int64_t rowPreviewBudget = 262144;
    static constexpr std::int64_t previewPrefix = 65536;
    static constexpr std::int64_t captureCeiling = 8388608;
    static constexpr std::int64_t fillBudget = 4194304;
    static constexpr std::int64_t pageByteCap = 4194304;
    static constexpr int copyRowLimit = 10000;
    static constexpr std::int64_t copyByteLimit = 33554432;

    QueryExecutor();
    ~QueryExecutor();
    QueryExecutor(const QueryExecutor&) = delete;
    QueryExecutor& operator=(const QueryExecutor&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Closes what is open, then opens the file (never creating it) and installs the authorizer:
    // no attaching files, no switching off the connection's protections, no tokenizer addresses.
    QFuture<void> open(const QString& path, bool readOnly);
    // Drops the result and the connections and removes the spool file.
    QFuture<void> close();
    // Runs the text and returns the first page. On a writable connection a text that mentions
    // DROP or ALTER first makes a recovery backup in `backupDirectory`, and an unconfirmed text
    // may stop before one of its statements (`QueryPage::heldAt`).
    QFuture<QueryPage> start(const QString& sql, const std::optional<QString>& backupDirectory, QueryConsent consent,
                             CancellationToken token = {});
    // Runs the rest of a held text, from its held statement on, as confirmed, on the same
    // connection (a transaction the text began goes on) and returns the first page of the result.
    QFuture<QueryPage> resume(CancellationToken token = {});
    // Ends a held text without running the rest. A transaction the text began and left open is
    // rolled back, and the future fails with the sentence that says so. Nothing when no text is held.
    QFuture<void> abandon();
    // Up to 500 rows from `offset`, stepping the live statement as far as needed.
    QFuture<QueryPage> page(std::int64_t offset, CancellationToken token = {});
    // The preview of one result cell.
    QFuture<CellPreview> preview(std::int64_t row, int column, CancellationToken token = {});
    // The rows at the given result positions, in ascending order, for copying.
    QFuture<QList<QList<SQLiteValue>>> selectedRows(const QSet<std::int64_t>& positions, CancellationToken token = {});
    // Drops the statement of a result still being read, so that it no longer holds the database
    // file: the spooled rows stay and the result is marked truncated, as after a failed fill (a
    // page past them fails with "Query result is no longer available. Run the query again.").
    // True when a statement was pending.
    QFuture<bool> finishPending();
    // The spool file of the current result; empty when there is none.
    QFuture<QString> spoolPath();

    // Removes spool files ("orvik-query-*.sqlite" and their journals) in the private temporary
    // folder that no live executor, of this or another process, holds. Never follows links;
    // failures are ignored.
    static void sweepStaleSpools();

private:
    void closeAll();
    void resetResult();
    void createSpool();
    // A text being run: its statements from `next` on are still to run.
    struct TextRun {
        QByteArray text; // UTF-8
        qsizetype next = 0;
        QueryConsent consent = QueryConsent::confirmed;
        // Whether a change of rows or schema made by this text has been committed, and whether
        // the transaction now open holds one: a transaction left open ends in a sentence that
        // says which.
        bool changesSaved = false;
        bool changesPending = false;
        bool autocommitBefore = true;
    };
    QueryPage run(const QString& sql, const std::optional<QString>& backupDirectory, QueryConsent consent,
                  const CancellationToken& token);
    // Runs the statements of `text` from its next one on; holds it before a statement the user
    // did not confirm that SQLite finds destructive.
    QueryPage proceed(TextRun text, const CancellationToken& token);
    // Rolls back a transaction the text left open and fails with the sentence that says so.
    [[noreturn]] void rollBackLeftOpen(bool changesSaved);
    QueryPage fetchPage(std::int64_t offset, const CancellationToken& token);
    // Steps the statement into the spool up to row `target`. With `page`, the rows written are
    // also kept there, as the spool would give them back, up to the page's byte cap.
    void fill(std::int64_t target, const CancellationToken& token, QList<QList<SQLiteValue>>* page = nullptr);
    QueryPage emptyPage() const;
    double elapsed() const;
    QFuture<CellPreview> previewCell(std::int64_t row, int column);

    // What the query connection's authorizer and commit hook see: whether the user's text is being
    // prepared, what the statement just prepared does to a database file (its schema, its rows, a
    // setting the file keeps), the pragma the authorizer refused, and the commits.
    struct ConnectionWatch {
        bool preparing = false;
        bool schemaChange = false;
        bool writesFileRows = false;
        QByteArray fileSetting;        // the pragma, when it sets a value a file keeps
        QByteArray fileSettingSchema;  // the database it names ("main" when none)
        QByteArray refusedPragma;
        StatementEffects effects; // what the statement itself does, for an unconfirmed text
        std::uint64_t commits = 0;

        // Forgets what the previous statement did, before the next one is prepared.
        void beginStatement();
    };
    static int authorize(void* watch, int action, const char* first, const char* second, const char* database,
                         const char* trigger);
    // The value of a pragma setting, read on the query connection.
    SQLiteValue readSetting(const QByteArray& schema, const QByteArray& name) const;

    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    // The executor's entry among the pending queries (PendingQueries), which says what file its
    // connection holds while one is open; it goes after the thread has stopped.
    struct PendingEntry {
        const QueryExecutor* executor;
        ~PendingEntry() { PendingQueries::remove(executor); }
    };
    const PendingEntry pendingEntry_{this};
    ConnectionWatch watch_; // declared before the connection, whose callbacks use it
    std::shared_ptr<SQLiteConnection> connection_;
    std::optional<SQLiteStatement> statement_;
    std::optional<TextRun> held_; // a text stopped before a statement it may not run unconfirmed
    std::chrono::steady_clock::duration heldRan_{}; // how long it ran before it was held
    // The spool file is held (locked) for as long as its connection lives, so it is declared first
    // and goes away after the connection.
    std::unique_ptr<QuerySpoolFile> spoolFile_;
    std::shared_ptr<SQLiteConnection> spool_;
    // Prepared once per spool; they go before it.
    // Rows written to the spool by one insert statement (a tenth of a page): stepping a
    // statement per row cost more than the B-tree work itself.
    static constexpr int insertBatch = 50;
    struct SpoolStatements {
        std::optional<SQLiteStatement> insertRow;   // a row with its position (position 0)
        std::optional<SQLiteStatement> appendRow;   // a row after the last one
        std::optional<SQLiteStatement> appendRows;  // insertBatch rows after the last one
        std::optional<SQLiteStatement> insertPreview;
        std::optional<SQLiteStatement> begin;
        std::optional<SQLiteStatement> commit;
        std::vector<std::string> payloads; // encoded rows waiting for their insert, capacities kept
        int pending = 0;                   // rows waiting, from position fetched_ - pending
    };
    void writePending();
    // The rows of the last pages handed out. A caller usually drops a page once it has the next
    // one; its rows are then freed here, on the thread that made them, where the allocator hands
    // their memory straight to the next page's rows. At most two pages are held, and only until
    // the next page is asked for or the result ends.
    static constexpr std::size_t handedOutPages = 2;
    std::vector<QList<QList<SQLiteValue>>> handedOut_;
    void releaseHandedOutRows();
    SpoolStatements spoolStatements_;
    QStringList columns_;
    std::int64_t fetched_ = 0;
    bool done_ = true;
    bool truncated_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::int64_t affected_ = 0;
    std::int64_t statementChangesBefore_ = 0;
    SerialExecutor executor_{QStringLiteral("orvik-query")}; // last: stops first
};

} // namespace orvik
