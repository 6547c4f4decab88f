#pragma once

#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Database/RowIdentity.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3_stmt;

namespace orvik {

// One entry of a comparison result: a schema object that was added, removed or redefined, or a
// table whose rows were (or could not be) compared.
struct TableDifference {
    QString name;
    QString kind;        // "table", "index", "view" or "trigger"
    QString status;      // "Added", "Removed", "Schema changed", "Compared" or "Not compared"
    QString explanation; // one sentence for the user
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t deleted = 0;
    std::optional<QString> beforeSQL; // none when the object is new
    std::optional<QString> afterSQL;  // none when the object was removed

    // kind + ":" + name
    QString id() const { return kind + QLatin1Char(':') + name; }
    bool compared() const { return status == QLatin1String("Compared"); }

    friend bool operator==(const TableDifference&, const TableDifference&) = default;
};

// A patch refused for its whole table, whichever of its rows are chosen: the database is not
// UTF-8, or a reviewed change may not write the table (triggers, foreign keys, REPLACE clauses,
// generated columns, too many columns, no reliable key).
class TablePatchRefusal : public DatabaseError {
public:
    explicit TablePatchRefusal(const DatabaseError& error) : DatabaseError(error) {}
    void raise() const override { throw *this; }
    TablePatchRefusal* clone() const override { return new TablePatchRefusal(*this); }
};

// Totals of a comparison result, for display.
struct DifferenceSummary {
    DifferenceSummary() = default;
    explicit DifferenceSummary(const QList<TableDifference>& differences);

    int comparedTables = 0;
    int changedTables = 0;
    int excludedTables = 0; // tables of any status but "Compared"
    int schemaChanges = 0;  // "Added", "Removed" or "Schema changed" objects of any kind
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t deleted = 0;

    friend bool operator==(const DifferenceSummary&, const DifferenceSummary&) = default;
};

// One changed row of a compared table, shown by its key.
struct DifferenceRow {
    std::int64_t id = 0; // its id in the change table: inserted rows first, then updated, then deleted
    QString kind;        // "Inserted", "Updated" or "Deleted"
    QString identity;    // "name=preview" per key column, joined by ", "

    friend bool operator==(const DifferenceRow&, const DifferenceRow&) = default;
};

// One column of a changed row, before and after, as bounded one-line previews.
struct DifferenceCell {
    QString column;
    std::optional<QString> before; // none for an inserted row
    std::optional<QString> after;  // none for a deleted row
    bool changed = false;

    friend bool operator==(const DifferenceCell&, const DifferenceCell&) = default;
};

// Compares two snapshots of one database, table by table inside SQLite, and keeps the changed
// rows in a private result store ("orvik-diff-<UUID>" in the private temporary folder, with
// "results.sqlite" and a lock file that is held while the result lives). Calls of one instance
// run one at a time on its own executor; only one comparison runs in the whole process at a time.
//
// Result store layout: one change table "changes_<n>" per table compared row by row, with the
// columns id (INTEGER PRIMARY KEY, from 1), kind ("Inserted", "Updated", "Deleted"), o0…o(k-1)
// (the before key values, NULL for inserted rows) and n0…n(k-1) (the after key values, NULL for
// deleted rows); inserted rows have the lowest ids, then updated, then deleted rows. The two
// snapshots stay attached to the result-store connection as "older" and "newer".
class DatabaseDiffService {
public:
    using Progress = std::function<void(const QString&)>;

    static constexpr std::int64_t defaultStoragePages = 16384;
    static constexpr double defaultTableSeconds = 60.0;
    static constexpr double overallSeconds = 300.0;
    static constexpr int objectLimit = 4096;
    static constexpr std::int64_t definitionByteLimit = 65536;
    static constexpr std::int64_t schemaByteBudget = 4194304;
    static constexpr int lengthLimit = 1048576;
    static constexpr int pageLimit = 100;
    static constexpr std::int64_t textPreviewBytes = 1024;
    static constexpr std::int64_t blobPreviewBytes = 64;

    // The time budgets of a comparison and of each table are measured on `clock`.
    explicit DatabaseDiffService(MonotonicClock clock = monotonicSeconds);
    // Removes the held result's folder.
    ~DatabaseDiffService();
    DatabaseDiffService(const DatabaseDiffService&) = delete;
    DatabaseDiffService& operator=(const DatabaseDiffService&) = delete;

    // Interrupts the statement running on the result-store connection; callable from any thread.
    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Replaces any held result with the comparison of the two snapshots. `progress` receives the
    // name of each table as its rows are compared, on the service's thread.
    QFuture<QList<TableDifference>> compare(std::shared_ptr<SnapshotLease> before, std::shared_ptr<SnapshotLease> after,
                                            Progress progress = {}, CancellationToken token = {});
    // Drops the held result: connection, leases and folder.
    QFuture<void> close();
    // Up to `limit` (clamped to 1…100) changed rows of a compared table with ids above `after`.
    QFuture<QList<DifferenceRow>> rows(const QString& tableID, std::int64_t after, int limit,
                                       CancellationToken token = {});
    // Every column of one changed row, before and after.
    QFuture<QList<DifferenceCell>> cells(const QString& tableID, std::int64_t rowID, CancellationToken token = {});
    // A guarded SQL script applying the chosen changed rows of one compared table. It is tried first
    // on a scratch copy of its table holding the chosen rows' source state, and refused when rows
    // would take a unique value from one another there or write a row that a CHECK constraint
    // refuses; refused too when a chosen row holds or is written with a NULL under a NOT NULL, or
    // would stand on another rowid on the source than in the snapshot it comes from where a
    // constraint reads the rowid. A refusal that holds for every choice of the table's rows is a
    // TablePatchRefusal.
    QFuture<SQLPatch> sqlPatch(const QString& tableID, const QSet<std::int64_t>& rowIDs, PatchDirection direction,
                               CancellationToken token = {});

    // Limits tests adjust; read when a comparison starts.
    std::int64_t storagePages() const noexcept { return storagePages_.load(); }
    void setStoragePages(std::int64_t pages) noexcept { storagePages_.store(pages); }
    double tableSeconds() const noexcept { return tableSeconds_.load(); }
    void setTableSeconds(double seconds) noexcept { tableSeconds_.store(seconds); }

    // The folder of the held result; empty when there is none. For tests and diagnostics.
    QFuture<QString> resultFolder();

    // Removes every "orvik-diff-*" folder of the private temporary folder whose lock no live
    // service (of this or another process) holds. Never follows links; failures are ignored.
    static void sweepAbandonedResults();

    // The key match: for each key column i with collation l,
    // "<left>.<column> COLLATE <l> = <right>.<rightKeys[i]>", joined by " AND " (names quoted).
    static QString match(const ComparisonIdentity& identity, const QString& left, const QString& right,
                         const QStringList& rightKeys);
    // Bounded one-line preview of one column of the current row.
    static QString preview(sqlite3_stmt* statement, int column);

private:
    struct Object {
        QString name;
        QString kind;
        QString sql;
    };
    // One table compared row by row, keyed by its TableDifference id.
    struct Plan {
        QString store; // its change table in the result store
        QString table; // its name in both snapshots
        ComparisonIdentity identity;
    };
    struct Counts {
        std::int64_t inserted = 0;
        std::int64_t updated = 0;
        std::int64_t deleted = 0;
    };

    QList<TableDifference> compareNow(const std::shared_ptr<SnapshotLease>& before,
                                      const std::shared_ptr<SnapshotLease>& after, const Progress& progress);
    // The steps of a comparison: the result store made in its locked folder with both snapshots
    // attached, then every schema object of either snapshot compared, in the order of its key.
    void openResultStore(const QString& folder, const SnapshotLease& before, const SnapshotLease& after);
    QList<TableDifference> compareObjects(const Progress& progress);
    // The keys of both snapshots' objects in code-point order: indexes, then tables, then
    // triggers, then views.
    static std::vector<QString> keysInOrder(const std::map<QString, Object>& older,
                                            const std::map<QString, Object>& newer);
    // The entry of an object added, removed or redefined; one without a status for an object
    // defined alike in both.
    static TableDifference schemaDifference(const Object* oldObject, const Object* newObject);
    // Compares the rows of the table of `entry` into the change table `store` and completes the
    // entry: "Compared" with its counts, or "Not compared" with the reason.
    void compareRows(TableDifference& entry, const QString& store, double overallDeadline);
    void closeNow() noexcept;
    void attach(const SnapshotLease& lease, const QString& alias);
    std::map<QString, Object> objects(const QString& alias);
    Counts compareTable(const QString& table, const ComparisonIdentity& identity, const QString& store,
                        double deadline);
    // The statements of one table's row comparison: the key columns of its change table ("o0", …,
    // "n0", …) and the selections of the rows inserted, updated and deleted, in that order.
    struct TableStatements {
        QString columns;
        std::array<QString, 3> selections;
    };
    static TableStatements tableStatements(const QString& table, const ComparisonIdentity& identity);
    // The value-difference predicate of pairs of values ("a.x,b.x", ...), a call of the SQL
    // function the result-store connection defines: true when any pair differs in storage class,
    // in text or blob bytes, in integer value or in the bits of a real (0.0 and -0.0 differ).
    static QString different(const QStringList& pairs);
    QList<DifferenceRow> rowsNow(const QString& tableID, std::int64_t after, int limit);
    QList<DifferenceCell> cellsNow(const QString& tableID, std::int64_t rowID);
    // Builds the patch from the held result (defined with the patch writer).
    SQLPatch buildPatch(const QString& tableID, const QSet<std::int64_t>& rowIDs, PatchDirection direction);

    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    // The result-store connection, with the before snapshot attached as "older", the after as "newer".
    std::shared_ptr<SQLiteConnection> connection_;
    std::optional<QString> directory_;
    std::optional<FileLock> directoryLock_; // held while the result store lives
    QList<std::shared_ptr<SnapshotLease>> leases_; // before, after
    std::map<QString, Plan> plans_;
    std::atomic<std::int64_t> storagePages_{defaultStoragePages};
    std::atomic<double> tableSeconds_{defaultTableSeconds};
    const MonotonicClock clock_;
    SerialExecutor executor_{QStringLiteral("orvik-diff")}; // last: stops first
};

} // namespace orvik
