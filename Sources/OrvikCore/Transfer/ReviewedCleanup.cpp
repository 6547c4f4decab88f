#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Database/TableQueryBuilder.h"
#include "OrvikCore/Database/ValueGuard.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QChar>

#include <sqlite3.h>

#include <algorithm>
#include <functional>

namespace orvik {

namespace {

// Trim's whitespace: U+0009 to U+000D, U+0085 and the Unicode space, line and paragraph separators.
bool isTrimmed(QChar character) {
    return character.isSpace();
}

// An ASCII byte that trim keeps: a text that starts and ends with one has nothing to trim.
bool isKeptAscii(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    return c < 0x80 && c != ' ' && !(c >= 0x09 && c <= 0x0d);
}

// One clean-up operation over the UTF-8 text of a cell.
class Cleaner {
public:
    Cleaner(CleanupOperation operation, const QString& find, const QString& replacement)
        : operation_(operation), find_(find), replacement_(replacement) {
        // For well-formed text, a UTF-8 search finds exactly what the UTF-16 one finds.
        if (find.isValidUtf16())
            findUtf8_ = find.toUtf8();
    }

    // The cleaned value, or nothing when the operation leaves the text as it is.
    std::optional<SQLiteValue> operator()(QByteArrayView utf8) const {
        switch (operation_) {
        case CleanupOperation::trim: {
            if (utf8.isEmpty() || (isKeptAscii(utf8.front()) && isKeptAscii(utf8.back())))
                return std::nullopt;
            const QString text = textFromUtf8(utf8);
            qsizetype start = 0;
            qsizetype end = text.size();
            while (start < end && isTrimmed(text.at(start)))
                ++start;
            while (end > start && isTrimmed(text.at(end - 1)))
                --end;
            if (start == 0 && end == text.size())
                return std::nullopt;
            return SQLiteValue::text(QStringView(text).sliced(start, end - start));
        }
        case CleanupOperation::replace: {
            if (findUtf8_ && !utf8.contains(*findUtf8_))
                return std::nullopt;
            QString text = textFromUtf8(utf8);
            if (!text.contains(find_, Qt::CaseSensitive))
                return std::nullopt;
            return SQLiteValue::text(QStringView(text.replace(find_, replacement_, Qt::CaseSensitive)));
        }
        case CleanupOperation::emptyToNull:
            if (!utf8.isEmpty())
                return std::nullopt;
            return SQLiteValue::null();
        }
        return std::nullopt;
    }

private:
    CleanupOperation operation_;
    const QString& find_;
    const QString& replacement_;
    std::optional<QByteArray> findUtf8_;
};

// The position of the cleaned `column` among the table's columns; refused unless it is one of
// them and no key column.
int cleanedPosition(const TableSchema& schema, const ComparisonIdentity& identity, const QString& column) {
    qsizetype position = -1;
    for (qsizetype index = 0; index < schema.columns.size(); ++index)
        if (schema.columns.at(index).name == column)
            position = index;
    if (position < 0 || identity.columns.contains(column))
        reviewed::refuse(QStringLiteral("Choose a non-key column for cleanup."));
    return int(position);
}

// The cleaned value of the row's text in `column`; none when the cell holds no text or the
// operation leaves it as it is.
std::optional<SQLiteValue> cleanedValue(const SQLiteStatement& rows, int column, const Cleaner& clean) {
    sqlite3_stmt* handle = rows.handle();
    if (sqlite3_column_type(handle, column) != SQLITE_TEXT)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
    const QByteArrayView old(text ? text : "", sqlite3_column_bytes(handle, column));
    std::optional<SQLiteValue> value = clean(old);
    if (!value || (value->kind() == SQLiteValue::Kind::Text && value->bytes() == old))
        return std::nullopt;
    return value;
}

// The update payload of the row with `value` in `cleanedColumn`: the row before, the row after,
// and the changed column.
void writeCleanedRow(reviewed::PayloadWriter& writer, const SQLiteStatement& rows, int columnCount,
                     int cleanedColumn, const SQLiteValue& value, const QStringList& changedColumns) {
    writer.begin(true);
    writer.beginValues(columnCount);
    for (int index = 0; index < columnCount; ++index)
        writer.cell(rows, index);
    writer.beginValues(columnCount);
    for (int index = 0; index < columnCount; ++index) {
        if (index == cleanedColumn)
            writer.value(value);
        else
            writer.cell(rows, index);
    }
    writer.columns(changedColumns);
}

using RowExaminer = std::function<void(const SQLiteStatement&)>;

// The statement that finds one row of the table again by its identity, every column read.
SQLiteStatement identityLookup(const std::shared_ptr<SQLiteConnection>& read, const TableSchema& schema) {
    const QByteArray sql = TableQueryBuilder::identityRowSQL(schema);
    if (schema.identity.isEmpty())
        reviewed::refuse(QStringLiteral("Selection changed. Select the rows again."));
    return SQLiteStatement(read, sql);
}

// Finds the selected `row` again with `lookup`; refused unless it holds exactly what the
// selection read, the values it deferred by their digests too.
void findSelectedRow(SQLiteStatement& lookup, const DatabaseRow& row, const TableSchema& schema, int columnCount) {
    if (row.values.size() != columnCount || row.identity.size() != schema.identity.size() ||
        std::any_of(row.identity.cbegin(), row.identity.cend(),
                    [](const SQLiteValue& value) { return value.isDeferred(); }))
        reviewed::refuse(QStringLiteral("Selection changed. Select the rows again."));
    sqlite3_reset(lookup.handle());
    lookup.bind(row.identity);
    if (!lookup.step())
        reviewed::refuse(QStringLiteral("A selected row disappeared."));
    ReviewedTable::check(lookup, columnCount);
    for (int index = 0; index < columnCount; ++index)
        if (!ValueGuard::holds(lookup, index, row.values.at(index), row.digests.value(index)))
            reviewed::refuse(QStringLiteral("A selected row changed. Refresh and select again."));
}

// Hands each selected row to `examine`, found again by the identity the grid addressed it with.
void examineSelected(const std::shared_ptr<SQLiteConnection>& read, const TableSchema& schema,
                     const QList<DatabaseRow>& selected, const RowExaminer& examine) {
    if (selected.isEmpty() || selected.size() > ReviewedChanges::selectionLimit)
        reviewed::refuse(QStringLiteral("Select 1–10,000 rows, or use the filtered result."));
    const int columnCount = int(schema.columns.size());
    SQLiteStatement lookup = identityLookup(read, schema);
    for (const DatabaseRow& row : selected) {
        findSelectedRow(lookup, row, schema, columnCount);
        examine(lookup);
    }
}

// Hands each row of the filtered result of `request` to `examine`.
void examineFiltered(SQLiteConnection& read, const TableSchema& schema, const BrowseRequest& request,
                     const RowExaminer& examine) {
    const int columnCount = int(schema.columns.size());
    const BuiltQuery query = TableQueryBuilder::build(schema, request, std::nullopt, std::nullopt, false);
    SQLiteStatement rows = read.prepare(query.sql, query.parameters);
    while (rows.step()) {
        ReviewedTable::check(rows, columnCount);
        examine(rows);
    }
}

} // namespace

ChangeReview ReviewedChanges::cleanupNow(const QString& source, const TableSchema& schema,
                                         const BrowseRequest& request,
                                         const std::optional<QList<DatabaseRow>>& selected, const QString& column,
                                         CleanupOperation operation, const QString& find,
                                         const QString& replacement,
                                         const std::shared_ptr<PluginWritePolicy>& policy) {
    std::unique_ptr<Plan> plan = begin(source, schema, policy);

    const int cleanedColumn = cleanedPosition(schema, plan->identity, column);
    if (operation == CleanupOperation::replace && find.isEmpty())
        reviewed::refuse(QStringLiteral("Enter text to find."));

    const int columnCount = int(schema.columns.size());
    const Cleaner clean(operation, find, replacement);
    const QStringList changedColumns{column};
    // The row `rows` stands on, its cells checked: values are taken only from a row that changes.
    const auto examine = [&](const SQLiteStatement& rows) {
        reviewed::requireAccess(*plan);
        if (++plan->scanned > limits_.scanned)
            reviewed::refuse(QStringLiteral("Cleanup scope exceeds one million rows. Narrow the filter."));
        const std::optional<SQLiteValue> value = cleanedValue(rows, cleanedColumn, clean);
        if (!value) {
            ++plan->unchanged;
            return;
        }
        writeCleanedRow(plan->payload, rows, columnCount, cleanedColumn, *value, changedColumns);
        stage(*plan, true, [&] {
            ChangePreview preview;
            preview.afterColumns = plan->identity.allColumns;
            preview.before = ReviewedTable::values(rows, columnCount);
            preview.after = preview.before;
            (*preview.after)[cleanedColumn] = *value;
            return preview;
        });
    };

    CancellationToken::checkCurrent();
    plan->store->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        if (selected)
            examineSelected(plan->read, schema, *selected, examine);
        else
            examineFiltered(*plan->read, schema, request, examine);
        CancellationToken::checkCurrent();
        plan->store->execute(QByteArrayLiteral("COMMIT"));
    } catch (...) {
        try {
            plan->store->execute(QByteArrayLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
    plan->read->execute(QByteArrayLiteral("ROLLBACK"));
    check(*plan);

    ChangeReview review = plan->review();
    plan_ = std::move(plan);
    return review;
}

} // namespace orvik
