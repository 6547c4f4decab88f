#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Database/TableQueryBuilder.h"
#include "OrvikCore/Database/ValueGuard.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QChar>

#include <sqlite3.h>

#include <algorithm>

namespace orvik {

namespace {

// Trim's whitespace: U+0009 to U+000D, U+0085 and the Unicode space, line and paragraph separators.
bool isTrimmed(QChar character) {
    return character.isSpace();
}

std::optional<SQLiteValue> cleaned(const SQLiteValue& value, CleanupOperation operation, const QString& find,
                                   const QString& replacement) {
    switch (operation) {
    case CleanupOperation::trim: {
        const QString text = value.textValue();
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
        QString text = value.textValue();
        if (!text.contains(find, Qt::CaseSensitive))
            return std::nullopt;
        return SQLiteValue::text(QStringView(text.replace(find, replacement, Qt::CaseSensitive)));
    }
    case CleanupOperation::emptyToNull:
        if (!value.bytes().isEmpty())
            return std::nullopt;
        return SQLiteValue::null();
    }
    return std::nullopt;
}

} // namespace

ChangeReview ReviewedChanges::cleanupNow(const QString& source, const TableSchema& schema,
                                         const BrowseRequest& request,
                                         const std::optional<QList<DatabaseRow>>& selected, const QString& column,
                                         CleanupOperation operation, const QString& find,
                                         const QString& replacement,
                                         const std::shared_ptr<PluginWritePolicy>& policy) {
    std::unique_ptr<Plan> plan = begin(source, schema, policy);

    qsizetype position = -1;
    for (qsizetype index = 0; index < schema.columns.size(); ++index)
        if (schema.columns.at(index).name == column)
            position = index;
    if (position < 0 || plan->identity.columns.contains(column))
        reviewed::refuse(QStringLiteral("Choose a non-key column for cleanup."));
    if (operation == CleanupOperation::replace && find.isEmpty())
        reviewed::refuse(QStringLiteral("Enter text to find."));

    const int columnCount = int(schema.columns.size());
    const auto examine = [&](const QList<SQLiteValue>& row) {
        reviewed::requireAccess(*plan);
        if (++plan->scanned > reviewed::limits().scanned.load())
            reviewed::refuse(QStringLiteral("Cleanup scope exceeds one million rows. Narrow the filter."));
        const SQLiteValue& old = row.at(position);
        if (old.kind() != SQLiteValue::Kind::Text) {
            ++plan->unchanged;
            return;
        }
        const std::optional<SQLiteValue> value = cleaned(old, operation, find, replacement);
        if (!value || ReviewedTable::equal(*value, old)) {
            ++plan->unchanged;
            return;
        }
        StagedChange change;
        change.before = row;
        change.after = row;
        change.after[position] = *value;
        change.columns = QStringList{column};
        append(change, *plan);
    };

    CancellationToken::checkCurrent();
    plan->store->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        if (selected) {
            if (selected->isEmpty() || selected->size() > selectionLimit)
                reviewed::refuse(QStringLiteral("Select 1–10,000 rows, or use the filtered result."));
            // Each row is found again by the identity the grid addressed it with.
            QStringList names;
            for (const DatabaseColumn& each : schema.columns)
                names.append(quoteIdentifier(each.name));
            QStringList conditions;
            for (const QString& name : schema.identity)
                conditions.append(quoteIdentifier(name) + QStringLiteral(" IS ?"));
            if (conditions.isEmpty())
                reviewed::refuse(QStringLiteral("Selection changed. Select the rows again."));
            SQLiteStatement lookup(plan->read, (QStringLiteral("SELECT ") + names.join(u',') +
                                                QStringLiteral(" FROM ") + quoteIdentifier(schema.object.name) +
                                                QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND ")))
                                                   .toUtf8());
            for (const DatabaseRow& row : *selected) {
                if (row.values.size() != columnCount || row.identity.size() != schema.identity.size() ||
                    std::any_of(row.identity.cbegin(), row.identity.cend(),
                                [](const SQLiteValue& value) { return value.isDeferred(); }))
                    reviewed::refuse(QStringLiteral("Selection changed. Select the rows again."));
                sqlite3_reset(lookup.handle());
                lookup.bind(row.identity);
                if (!lookup.step())
                    reviewed::refuse(QStringLiteral("A selected row disappeared."));
                const QList<SQLiteValue> stored = ReviewedTable::values(lookup, columnCount);
                // Exactly what the selection read, the values it deferred by their digests too.
                for (int index = 0; index < columnCount; ++index)
                    if (!ValueGuard::holds(lookup, index, row.values.at(index), row.digests.value(index)))
                        reviewed::refuse(QStringLiteral("A selected row changed. Refresh and select again."));
                examine(stored);
            }
        } else {
            const BuiltQuery query = TableQueryBuilder::build(schema, request, std::nullopt, std::nullopt, false);
            SQLiteStatement rows = plan->read->prepare(query.sql, query.parameters);
            while (rows.step())
                examine(ReviewedTable::values(rows, columnCount));
        }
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
