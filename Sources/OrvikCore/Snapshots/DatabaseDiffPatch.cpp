// The guarded SQL patch of a held comparison: selected change rows of one compared table become
// a script that asserts the target's exact prior state inside one immediate transaction and then
// applies every change, or none.

#include "OrvikCore/Snapshots/DatabaseDiffService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Database/ReviewedTable.h"

#include <QUuid>

#include <algorithm>
#include <vector>

namespace orvik {

namespace {

constexpr qsizetype patchByteLimit = 8388608;
constexpr int patchRowLimit = 1000;

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

QByteArray quoted(const QString& name) { return quoteIdentifier(QByteArrayView(name.toUtf8())); }

// The values of one changed row in the snapshot `alias`, found by its stored key values; none when
// the row does not exist on that side of the change.
std::optional<QList<SQLiteValue>> snapshotRow(SQLiteConnection& connection, const QByteArray& alias,
                                              const QByteArray& table, const ComparisonIdentity& identity,
                                              const QList<SQLiteValue>& key) {
    QByteArray sql = "SELECT * FROM " + alias + '.' + table + " WHERE ";
    for (qsizetype i = 0; i < identity.columns.size(); ++i) {
        if (i > 0)
            sql += " AND ";
        sql += quoted(identity.columns[i]) + " IS ?";
    }
    SQLiteStatement statement = connection.prepare(sql, key);
    if (!statement.step())
        throw refusal("Missing snapshot row.");
    return ReviewedTable::values(statement, static_cast<int>(identity.allColumns.size()));
}

} // namespace

SQLPatch DatabaseDiffService::buildPatch(const QString& tableID, const QSet<std::int64_t>& rowIDs,
                                         PatchDirection direction) {
    const auto found = plans_.find(tableID);
    if (!connection_ || found == plans_.end() || rowIDs.isEmpty() || rowIDs.size() > patchRowLimit)
        throw refusal("Select 1\u20131,000 rows from a supported comparison.");
    const Plan plan = found->second;
    SQLiteConnection& connection = *connection_;
    const ComparisonIdentity& identity = plan.identity;
    const auto k = static_cast<int>(identity.columns.size());
    const QByteArray T = quoted(plan.table);

    // Text literals are written as UTF-8 bytes, which only a UTF-8 target reads as the same text.
    {
        SQLiteStatement encoding = connection.prepare(QByteArrayLiteral("SELECT encoding FROM pragma_encoding"));
        if (!encoding.step() || encoding.value(0) != SQLiteValue::text("UTF-8"))
            throw refusal("Patch export supports UTF-8 databases only.");
    }

    ReviewedTable::validate(connection, plan.table, QStringLiteral("older"));
    ReviewedTable::validate(connection, plan.table, QStringLiteral("newer"));

    const bool forward = direction == PatchDirection::forward;
    const QByteArray from = forward ? QByteArrayLiteral("older") : QByteArrayLiteral("newer");
    const QByteArray to = forward ? QByteArrayLiteral("newer") : QByteArrayLiteral("older");

    QByteArray definition;
    {
        SQLiteStatement statement =
            connection.prepare("SELECT sql FROM " + from + ".sqlite_schema WHERE type='table' AND name=?",
                               {SQLiteValue::text(plan.table)});
        if (!statement.step())
            throw refusal("Missing table definition.");
        definition = PatchSQL::literal(statement.value(0), &connection);
    }
    const QByteArray tableLiteral = PatchSQL::literal(SQLiteValue::text(plan.table));

    const QByteArray gateName =
        quoted(QStringLiteral("orvik_patch_") + QUuid::createUuid().toString(QUuid::Id128).toUpper());
    const QByteArray gate = "(SELECT min(ready) FROM temp." + gateName + ")=1";
    const auto assertion = [&](const QByteArray& condition) {
        return "INSERT INTO temp." + gateName + " VALUES(CASE WHEN " + gate + " AND (" + condition +
               ") THEN 1 ELSE 0 END);\n";
    };

    QByteArray script;
    script += "-- Orvik guarded patch: " + patchDirectionText(direction).toUtf8() + ", " +
              QByteArray::number(rowIDs.size()) + " selected row changes.\n";
    script += "-- Use a dedicated SQLite connection with no existing transaction, against a backup first.\n";
    script += "-- Stop on any SQL error. This patch does not migrate schemas or support triggers/FKs.\n";
    script += "-- sqlite3 -bail TARGET_COPY.sqlite < patch.sql\n";
    script += "CREATE TEMP TABLE " + gateName + "(ready INTEGER NOT NULL);\n";
    script += "INSERT INTO temp." + gateName + " VALUES(0);\n";
    script += "CREATE TEMP TRIGGER " + gateName + " BEFORE INSERT ON " + gateName + '\n';
    script += "WHEN NEW.ready<>1 BEGIN SELECT RAISE(ROLLBACK,'Orvik patch conflict: no changes committed'); END;\n";
    script += "BEGIN IMMEDIATE;\n";
    script += "UPDATE temp." + gateName + " SET ready=1;\n";
    script += assertion(QByteArrayLiteral("(SELECT encoding FROM pragma_encoding)='UTF-8'"));
    script += assertion("(SELECT sql FROM main.sqlite_schema WHERE type='table' AND name=" + tableLiteral + ") IS " +
                        definition);
    script += assertion(QByteArrayLiteral("NOT EXISTS(SELECT 1 FROM main.sqlite_schema WHERE type='trigger')"));
    // SQLite resolves table names ignoring ASCII case, so a foreign key naming this table in any
    // case refers to it.
    script += assertion("NOT EXISTS(SELECT 1 FROM main.sqlite_schema s JOIN pragma_foreign_key_list(s.name) f "
                        "WHERE s.type='table' AND (s.name COLLATE NOCASE=" + tableLiteral +
                        " OR f.\"table\" COLLATE NOCASE=" + tableLiteral + "))");

    QByteArray columnList;
    for (qsizetype i = 0; i < identity.allColumns.size(); ++i) {
        if (i > 0)
            columnList += ',';
        columnList += quoted(identity.allColumns[i]);
    }

    // Change statements by kind: rows that disappear first, then rows that change, then new rows,
    // so a unique value given up by one row is free before another row takes it.
    std::vector<QByteArray> deletions;
    std::vector<QByteArray> updates;
    std::vector<QByteArray> insertions;
    qsizetype keptBytes = 0;

    std::vector<std::int64_t> ids(rowIDs.cbegin(), rowIDs.cend());
    std::sort(ids.begin(), ids.end());
    const QByteArray changeSQL = "SELECT * FROM " + quoted(plan.store) + " WHERE id=?";
    for (const std::int64_t id : ids) {
        CancellationToken::checkCurrent();
        SQLiteStatement change = connection.prepare(changeSQL, {SQLiteValue::integer(id)});
        if (!change.step())
            throw refusal("A selected change is no longer available.");
        const QString kind = change.value(1).display();
        QList<SQLiteValue> olderKey;
        QList<SQLiteValue> newerKey;
        for (int i = 0; i < k; ++i) {
            olderKey.append(change.value(2 + i, true));
            newerKey.append(change.value(2 + k + i, true));
        }
        const auto read = [&](const QByteArray& alias) -> std::optional<QList<SQLiteValue>> {
            const bool older = alias == "older";
            if ((older && kind == u"Inserted") || (!older && kind == u"Deleted"))
                return std::nullopt;
            return snapshotRow(connection, alias, T, identity, older ? olderKey : newerKey);
        };
        const std::optional<QList<SQLiteValue>> fromValues = read(from);
        const std::optional<QList<SQLiteValue>> toValues = read(to);

        QByteArray statement;
        if (fromValues) {
            const QByteArray P = PatchSQL::predicate(identity.allColumns, *fromValues, &connection);
            script += assertion("(SELECT count(*) FROM main." + T + " WHERE " + P + ")=1");
            if (toValues) {
                statement = "UPDATE OR ROLLBACK main." + T + " SET ";
                for (qsizetype i = 0; i < identity.allColumns.size(); ++i) {
                    if (i > 0)
                        statement += ',';
                    statement += quoted(identity.allColumns[i]) + '=' + PatchSQL::literal(toValues->at(i), &connection);
                }
                statement += " WHERE " + gate + " AND " + P + ";\n";
                updates.push_back(statement);
            } else {
                statement = "DELETE FROM main." + T + " WHERE " + gate + " AND " + P + ";\n";
                deletions.push_back(statement);
            }
        } else if (toValues) {
            QByteArray key;
            for (int i = 0; i < k; ++i) {
                const qsizetype position = identity.allColumns.indexOf(identity.columns[i]);
                if (i > 0)
                    key += " AND ";
                key += quoted(identity.columns[i]) + " IS " + PatchSQL::literal(toValues->at(position), &connection);
            }
            script += assertion("NOT EXISTS(SELECT 1 FROM main." + T + " WHERE " + key + ')');
            QByteArray values;
            for (qsizetype i = 0; i < toValues->size(); ++i) {
                if (i > 0)
                    values += ',';
                values += PatchSQL::literal(toValues->at(i), &connection);
            }
            statement = "INSERT OR ROLLBACK INTO main." + T + '(' + columnList + ") SELECT " + values + " WHERE " +
                        gate + ";\n";
            insertions.push_back(statement);
        }
        keptBytes += statement.size();
        if (script.size() + keptBytes > patchByteLimit)
            throw refusal("Patch exceeds 8 MiB. Select fewer rows.");
    }

    const QByteArray changed = assertion(QByteArrayLiteral("changes()=1"));
    for (const auto* group : {&deletions, &updates, &insertions})
        for (const QByteArray& statement : *group) {
            script += statement;
            script += changed;
        }
    script += "COMMIT;\n";
    script += "DROP TABLE temp." + gateName + ";\n";
    if (script.size() > patchByteLimit)
        throw refusal("Patch exceeds 8 MiB.");

    return SQLPatch{QString::fromUtf8(script), static_cast<std::int64_t>(rowIDs.size()), direction};
}

} // namespace orvik
