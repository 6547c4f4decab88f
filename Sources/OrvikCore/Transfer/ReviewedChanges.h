#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/CancellationHandle.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/Snapshot.h"
#include "OrvikCore/Database/CSVStream.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUuid>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginWritePolicy;
class SnapshotService;

// The guided clean-up operations, in menu order.
enum class CleanupOperation { trim, replace, emptyToNull };
// Which CSV rows may insert or update.
enum class CSVReconcileMode { insertOnly, updateOnly, both };
// How one mapped CSV field becomes a value.
enum class CSVConversion { text, integer, real };

struct CleanupOperationRow {
    CleanupOperation operation;
    QStringView title;
};
struct CSVReconcileModeRow {
    CSVReconcileMode mode;
    QStringView title;
};
struct CSVConversionRow {
    CSVConversion conversion;
    QStringView title;
};

// Every case in order with the title the user sees (also the JSON form of modes and conversions).
inline constexpr std::array<CleanupOperationRow, 3> cleanupOperations{{
    {CleanupOperation::trim, u"Trim whitespace"},
    {CleanupOperation::replace, u"Find and replace"},
    {CleanupOperation::emptyToNull, u"Empty text to NULL"},
}};
inline constexpr std::array<CSVReconcileModeRow, 3> csvReconcileModes{{
    {CSVReconcileMode::insertOnly, u"Insert only"},
    {CSVReconcileMode::updateOnly, u"Update only"},
    {CSVReconcileMode::both, u"Insert and update"},
}};
inline constexpr std::array<CSVConversionRow, 3> csvConversions{{
    {CSVConversion::text, u"Text"},
    {CSVConversion::integer, u"Exact integer"},
    {CSVConversion::real, u"Finite real"},
}};

QString title(CleanupOperation operation);
QString title(CSVReconcileMode mode);
QString title(CSVConversion conversion);
std::optional<CSVReconcileMode> csvReconcileMode(QStringView title);
std::optional<CSVConversion> csvConversion(QStringView title);

// What to do with one CSV column: the table column it fills (empty: left out) and how.
struct CSVColumnMapping {
    QString destination;
    CSVConversion conversion = CSVConversion::text;

    friend bool operator==(const CSVColumnMapping&, const CSVColumnMapping&) = default;
};

// One previewed staged change.
struct ChangePreview {
    int id = 0;
    QStringList afterColumns;
    std::optional<QList<SQLiteValue>> before; // absent for an insertion
    std::optional<QList<SQLiteValue>> after;
};

// The summary of one prepared review.
struct ChangeReview {
    QUuid id;
    QString table;
    QStringList columns;
    std::int64_t scanned = 0;
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t unchanged = 0;
    // The first staged changes (at most 20), in staging order.
    QList<ChangePreview> preview;

    std::int64_t changed() const { return inserted + updated; }
};

// One staged row change as the staging database keeps it. An update carries the complete row
// before and after and the names of the changed columns; an insertion carries no `before`, and
// `after` holds the values of `columns`.
struct StagedChange {
    std::optional<QList<SQLiteValue>> before;
    QList<SQLiteValue> after;
    QStringList columns;

    // The staging database's form of the change (a private binary layout: each value by storage
    // class and payload, so integers, reals and bytes come back bit for bit).
    QByteArray toPayload() const;
    // Throws DatabaseError "Invalid staged change." for bytes that are not such a payload.
    static StagedChange fromPayload(QByteArrayView payload);
};

// The reviewed-change stager of one window: prepares a guided clean-up or a CSV reconciliation of
// one table as a private staged plan (its own folder "orvik-review-<UUID>" in the private
// temporary folder), hands back the review, and later commits exactly the staged changes behind a
// recovery snapshot, or nothing. One operation runs at a time on its own executor; only the last
// prepared plan survives. `cancellation()` interrupts the running statement from any thread.
class ReviewedChanges {
public:
    static constexpr std::int64_t changeLimit = 100000;
    static constexpr qsizetype payloadLimit = 1024 * 1024;
    static constexpr int previewLimit = 20;
    static constexpr int selectionLimit = 10000;
    static constexpr std::int64_t cleanupScanLimit = 1000000;
    static constexpr std::int64_t csvRowLimit = 100000;

    // How far one preparation may go: the rows it may change, and the rows a clean-up may examine.
    struct Limits {
        std::int64_t changes = changeLimit;
        std::int64_t scanned = cleanupScanLimit;
    };

    // A stager whose plan folders go below `planRoot` (made, and checked to be a private folder of
    // the user, as each plan begins); by default below the private temporary folder.
    explicit ReviewedChanges(QString planRoot = {});
    ~ReviewedChanges();
    ReviewedChanges(const ReviewedChanges&) = delete;
    ReviewedChanges& operator=(const ReviewedChanges&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

    // Stages a clean-up of one non-key text column over the selected rows (looked up by their row
    // identities) or, without a selection, the whole result of `request`.
    QFuture<ChangeReview> cleanup(QString source, TableSchema schema, BrowseRequest request,
                                  std::optional<QList<DatabaseRow>> selected, QString column,
                                  CleanupOperation operation, QString find, QString replacement,
                                  std::shared_ptr<PluginWritePolicy> policy, CancellationToken token = {});
    // The header names of a CSV file.
    QFuture<QStringList> csvHeaders(QString csv, CSVOptions options, CancellationToken token = {});
    // Stages the reconciliation of `schema`'s table with a CSV file, matching rows by primary key.
    QFuture<ChangeReview> reconcileCSV(QString source, TableSchema schema, QString csv, CSVOptions options,
                                       QStringList expectedHeaders, QList<CSVColumnMapping> mapping,
                                       CSVReconcileMode mode, std::optional<QString> nullToken,
                                       std::shared_ptr<PluginWritePolicy> policy, CancellationToken token = {});
    // Commits the plan of review `id` behind a recovery snapshot from `snapshots`; none when the
    // review holds no change. Every attempt consumes the plan.
    QFuture<std::optional<Snapshot>> commit(QUuid id, std::shared_ptr<SnapshotService> snapshots,
                                            CancellationToken token = {});
    // Drops the prepared plan unless a commit runs.
    QFuture<void> discard();

    // The synchronous bodies (run on the stager's executor by the futures above).
    ChangeReview cleanupNow(const QString& source, const TableSchema& schema, const BrowseRequest& request,
                            const std::optional<QList<DatabaseRow>>& selected, const QString& column,
                            CleanupOperation operation, const QString& find, const QString& replacement,
                            const std::shared_ptr<PluginWritePolicy>& policy);
    QStringList csvHeadersNow(const QString& csv, const CSVOptions& options);
    ChangeReview reconcileCSVNow(const QString& source, const TableSchema& schema, const QString& csv,
                                 const CSVOptions& options, const QStringList& expectedHeaders,
                                 const QList<CSVColumnMapping>& mapping, CSVReconcileMode mode,
                                 const std::optional<QString>& nullToken,
                                 const std::shared_ptr<PluginWritePolicy>& policy);
    std::optional<Snapshot> commitNow(const QUuid& id, SnapshotService& snapshots);
    void discardNow();

    // Removes the plan folders below `planRoot` (by default the private temporary folder) that no
    // live stager holds, left by a program that ended without removing them (killed, or crashed).
    // Run once at start-up; never fails.
    static void sweepAbandonedPlans(const QString& planRoot = {});

    // Whether a plan is held (tests).
    bool hasPlan() const;
    // The limits of later preparations (tests lower them to reach them with small tables).
    void setLimitsForTesting(Limits limits);
    // Caps the staging database of later CSV reconciliations at `pages` pages (tests; 0 keeps the
    // normal cap).
    void setStagingPageLimitForTesting(int pages);
    // Runs inside later commits once the recovery snapshot is taken, right before the plan is
    // checked a last time and replayed (tests; empty runs nothing).
    void setBeforeReplayForTesting(std::function<void()> hook);

    struct Plan;

private:
    std::unique_ptr<Plan> begin(const QString& source, const TableSchema& schema,
                                const std::shared_ptr<PluginWritePolicy>& policy);
    void check(Plan& plan) const;
    void append(const StagedChange& change, Plan& plan) const;
    // Stages the payload in the plan's writer as one change; `preview` makes its preview entry
    // while the preview has room.
    void stage(Plan& plan, bool update, const std::function<ChangePreview()>& preview) const;

    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
    const QString planRoot_; // empty: the private temporary folder
    Limits limits_;
    std::unique_ptr<Plan> plan_;
    bool committing_ = false;
    int stagingPageLimit_ = 0;
    std::function<void()> beforeReplay_;
    // Last: its thread stops (waiting for the running job) before the rest goes.
    SerialExecutor executor_{QStringLiteral("Reviewed changes")};
};

} // namespace orvik
