/*
 * Turns the blocking bodies of the change stager into futures and maps its enums to and from their
 * user-visible titles. The public calls move their arguments into a job for the one executor, so
 * preparing, committing and discarding run one after another and share plan_ there. A preparation
 * leaves its plan in plan_ and returns a review; commit then names that review by id, and discard
 * drops the plan instead.
 */
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

namespace orvik {

namespace {

// Works for the three title tables because `member` is a pointer to the enum field to compare, so
// each row type supplies its own. For example, CSVConversion::integer matches the second row of
// csvConversions and gives "Exact integer".
template <class Row, std::size_t N>
QString titleIn(const std::array<Row, N>& rows, auto value, auto member) {
    for (const Row& row : rows)
        if (row.*member == value)
            return row.title.toString();
    // A value without a row gives a null QString, so a new enum case needs a row in its table to
    // get a title.
    return {};
}

} // namespace

QString title(CleanupOperation operation) {
    return titleIn(cleanupOperations, operation, &CleanupOperationRow::operation);
}

QString title(CSVReconcileMode mode) {
    return titleIn(csvReconcileModes, mode, &CSVReconcileModeRow::mode);
}

QString title(CSVConversion conversion) {
    return titleIn(csvConversions, conversion, &CSVConversionRow::conversion);
}

// The inverse of title() for modes. The comparison is exact and case-sensitive: "Insert only"
// gives insertOnly, while "insert only" gives nothing. Changing a title in the table therefore
// also changes which stored texts are recognised.
std::optional<CSVReconcileMode> csvReconcileMode(QStringView text) {
    for (const CSVReconcileModeRow& row : csvReconcileModes)
        if (row.title == text)
            return row.mode;
    return std::nullopt;
}

std::optional<CSVConversion> csvConversion(QStringView text) {
    for (const CSVConversionRow& row : csvConversions)
        if (row.title == text)
            return row.conversion;
    return std::nullopt;
}

ReviewedChanges::ReviewedChanges(QString planRoot) : planRoot_(std::move(planRoot)) {}
// Defined here because the header only declares Plan, and destroying the unique_ptr to it needs
// the complete type.
ReviewedChanges::~ReviewedChanges() = default;

// Reads plan_ on the calling thread without queueing, so wait for outstanding futures before
// relying on the answer.
bool ReviewedChanges::hasPlan() const {
    return plan_ != nullptr;
}

QFuture<ChangeReview> ReviewedChanges::cleanup(QString source, TableSchema schema, BrowseRequest request,
                                               std::optional<QList<DatabaseRow>> selected, QString column,
                                               CleanupOperation operation, QString find, QString replacement,
                                               std::shared_ptr<PluginWritePolicy> policy, CancellationToken token) {
    // The job owns its arguments, since it may start after the caller has returned; cleanupNow and
    // its Cleaner hold only references to them. The token goes to the executor, while the body
    // polls CancellationToken::checkCurrent().
    return executor_.run(
        [this, source = std::move(source), schema = std::move(schema), request = std::move(request),
         selected = std::move(selected), column = std::move(column), operation, find = std::move(find),
         replacement = std::move(replacement), policy = std::move(policy)] {
            return cleanupNow(source, schema, request, selected, column, operation, find, replacement, policy);
        },
        std::move(token));
}

QFuture<QStringList> ReviewedChanges::csvHeaders(QString csv, CSVOptions options, CancellationToken token) {
    return executor_.run([this, csv = std::move(csv), options] { return csvHeadersNow(csv, options); },
                         std::move(token));
}

QFuture<ChangeReview> ReviewedChanges::reconcileCSV(QString source, TableSchema schema, QString csv,
                                                    CSVOptions options, QStringList expectedHeaders,
                                                    QList<CSVColumnMapping> mapping, CSVReconcileMode mode,
                                                    std::optional<QString> nullToken,
                                                    std::shared_ptr<PluginWritePolicy> policy,
                                                    CancellationToken token) {
    return executor_.run(
        [this, source = std::move(source), schema = std::move(schema), csv = std::move(csv), options,
         expectedHeaders = std::move(expectedHeaders), mapping = std::move(mapping), mode,
         nullToken = std::move(nullToken), policy = std::move(policy)] {
            return reconcileCSVNow(source, schema, csv, options, expectedHeaders, mapping, mode, nullToken, policy);
        },
        std::move(token));
}

QFuture<std::optional<Snapshot>> ReviewedChanges::commit(QUuid id, std::shared_ptr<SnapshotService> snapshots,
                                                         CancellationToken token) {
    // The captured shared_ptr keeps the service alive until commitNow, which takes a plain
    // reference, has finished. It must not be null, because the job dereferences it.
    return executor_.run([this, id, snapshots = std::move(snapshots)] { return commitNow(id, *snapshots); },
                         std::move(token));
}

QFuture<void> ReviewedChanges::discard() {
    return executor_.run([this] { discardNow(); });
}

void ReviewedChanges::discardNow() {
    // Queued discards already wait their turn; the flag also covers a direct call to this public
    // body during a commit. Without a plan, the reset does nothing.
    if (!committing_)
        plan_.reset();
}

} // namespace orvik
