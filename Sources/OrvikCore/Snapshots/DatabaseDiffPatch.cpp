// The guarded SQL patch of a held comparison: selected change rows of one compared table become
// a script whose assertions of the target's exact prior state and whose changes all run inside
// one statement, so the target gets every change or none, whatever the runner does after an error.

#include "OrvikCore/Snapshots/DatabaseDiffService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Database/ReviewedTable.h"

#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace orvik {

namespace {

constexpr qsizetype patchByteLimit = 8388608;
constexpr int patchRowLimit = 1000;

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// What every assertion of a patch raises when it does not hold.
const char conflictMessage[] = "Orvik patch conflict: no changes committed";

QByteArray quoted(const QString& name) { return quoteIdentifier(QByteArrayView(name.toUtf8())); }

// "<column> COLLATE <key collation> IS <value>" for each key column, joined by " AND ": the key as
// the primary key's own index compares it, whatever collation the column itself declares.
QByteArray keyMatch(const ComparisonIdentity& identity, const QList<QByteArray>& values) {
    QByteArray match;
    for (qsizetype i = 0; i < identity.columns.size(); ++i) {
        if (i > 0)
            match += " AND ";
        match += quoted(identity.columns[i]) + " COLLATE " + quoted(identity.collations.value(i)) + " IS " + values[i];
    }
    return match;
}

// One row of the table as the source holds it: every column, and its rowid where the patch's
// trial keeps it.
struct SourceRow {
    QList<SQLiteValue> values;
    std::optional<std::int64_t> rowid;
};

// The values of one changed row in the snapshot `alias`, found by its stored key values exactly
// (storage class and bytes): a key column may declare a looser collation than the key, under
// which another row would match too. The row's rowid is read too when `rowidName` names it.
SourceRow snapshotRow(SQLiteConnection& connection, const QByteArray& alias, const QByteArray& table,
                      const ComparisonIdentity& identity, const QList<SQLiteValue>& key,
                      const QByteArray& rowidName = {}) {
    QList<QByteArray> parameters;
    for (qsizetype i = 0; i < identity.columns.size(); ++i)
        parameters.append('?' + QByteArray::number(i + 1));
    // The key match first, so that the key's index finds the row.
    QByteArray sql = "SELECT *" + (rowidName.isEmpty() ? QByteArray() : ',' + rowidName) + " FROM " + alias + '.' +
                     table + " WHERE " + keyMatch(identity, parameters);
    for (qsizetype i = 0; i < identity.columns.size(); ++i) {
        const QByteArray column = quoted(identity.columns[i]);
        sql += " AND typeof(" + column + ")=typeof(" + parameters[i] + ") AND " + column + " COLLATE BINARY IS " +
               parameters[i];
    }
    SQLiteStatement statement = connection.prepare(sql, key);
    if (!statement.step())
        throw refusal("Missing snapshot row.");
    const auto count = static_cast<int>(identity.allColumns.size());
    SourceRow row{ReviewedTable::values(statement, count), std::nullopt};
    if (!rowidName.isEmpty())
        row.rowid = statement.value(count).integerValue();
    return row;
}

// The name by which SQL reaches the rowid of `table` in the schema `from` where the rowid is no
// column of its own: "rowid", or "_rowid_" or "oid" where a column takes the name before it
// (SQLite matches column names ignoring ASCII case). Empty for a WITHOUT ROWID table and for a
// rowid alias, whose rows carry their rowid in their key, and where columns take all three names:
// then no constraint can name the rowid either.
QByteArray separateRowidName(SQLiteConnection& source, const QByteArray& from, const QString& table,
                             const QStringList& columns) {
    // A rowid table's primary key is an alias of its rowid exactly when it has no index of its own.
    SQLiteStatement kind = source.prepare(
        QByteArrayLiteral("SELECT wr=0 AND EXISTS(SELECT 1 FROM pragma_index_list(?1,?2) WHERE origin='pk') "
                          "FROM pragma_table_list(?1) WHERE schema=?2"),
        {SQLiteValue::text(table), SQLiteValue::text(QString::fromUtf8(from))});
    if (!kind.step() || kind.value(0) != SQLiteValue::integer(1))
        return {};
    for (const char* name : {"rowid", "_rowid_", "oid"}) {
        const auto takes = [&](const QString& column) {
            return column.toUtf8().compare(QByteArrayView(name), Qt::CaseInsensitive) == 0;
        };
        if (std::none_of(columns.cbegin(), columns.cend(), takes))
            return name;
    }
    return {};
}

// The row of `from`.`table` with the highest rowid among those the patch keeps (all but the
// `deleted` rowids), when it is not one of the `selected` rows the trial holds anyway: a row the
// patch inserts gets the next rowid. At most one row more than the patch deletes is read.
std::optional<SourceRow> highestKeptRow(SQLiteConnection& source, const QByteArray& from, const QByteArray& table,
                                        const QByteArray& rowidName, int columnCount,
                                        const std::set<std::int64_t>& deleted,
                                        const std::set<std::int64_t>& selected) {
    SQLiteStatement rows = source.prepare("SELECT *," + rowidName + " FROM " + from + '.' + table + " ORDER BY " +
                                          rowidName + " DESC");
    while (rows.step()) {
        CancellationToken::checkCurrent();
        const std::int64_t rowid = rows.value(columnCount).integerValue();
        if (deleted.count(rowid) != 0)
            continue;
        if (selected.count(rowid) != 0)
            return std::nullopt;
        SourceRow row{{}, rowid};
        for (int i = 0; i < columnCount; ++i)
            row.values.append(rows.value(i, true));
        return row;
    }
    return std::nullopt;
}

int stopWhenCancelled(void* token) { return static_cast<const CancellationToken*>(token)->isCancelled() ? 1 : 0; }

struct TrialOutcome {
    int result = SQLITE_OK;
    QString detail; // SQLite's message
    bool conflict() const { return result == SQLITE_CONSTRAINT_TRIGGER && detail == QLatin1String(conflictMessage); }
};

// Runs the patch inside a transaction, rolled back, on a scratch database in memory holding the
// table as `from` defines it with every index on it, and `rows` as the source holds them: on
// their rowids where `rowidName` names them, written without CHECK constraints, since the source
// holds them as they are. The patch's own writes meet the CHECK constraints only when `checks`.
TrialOutcome runTrial(SQLiteConnection& source, const QByteArray& from, const QString& table,
                      const QStringList& columns, const QByteArray& rowidName,
                      const std::vector<const SourceRow*>& rows, const QByteArray& script, bool checks) {
    CancellationToken token = CancellationToken::current(); // outlives the connection that looks at it
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.inMemory = true;
    options.singleThread = true;
    const std::shared_ptr<SQLiteConnection> scratch = SQLiteConnection::open(QStringLiteral(":memory:"), options);
    scratch->exchangeProgressHandler({stopWhenCancelled, &token, 1000});
    scratch->execute(QByteArrayLiteral("PRAGMA temp_store=MEMORY"));

    scratch->execute(QByteArrayLiteral("BEGIN"));
    {
        // The table first, then its indexes; automatic indexes come with the table's constraints.
        SQLiteStatement schema = source.prepare(
            "SELECT sql FROM " + from + ".sqlite_schema WHERE tbl_name=? AND type IN ('table','index') AND sql "
            "NOT NULL ORDER BY type='index'",
            {SQLiteValue::text(table)});
        while (schema.step()) {
            CancellationToken::checkCurrent();
            scratch->execute(schema.value(0, true).bytes());
        }
    }
    QByteArray insert = "INSERT INTO main." + quoted(table) + '(';
    QByteArray parameters;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        insert += (i > 0 ? "," : "") + quoted(columns[i]);
        parameters += i > 0 ? ",?" : "?";
    }
    if (!rowidName.isEmpty()) {
        insert += ',' + rowidName;
        parameters += ",?";
    }
    insert += ") VALUES(" + parameters + ')';
    scratch->execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=ON"));
    for (const SourceRow* row : rows) {
        CancellationToken::checkCurrent();
        QList<SQLiteValue> values = row->values;
        if (!rowidName.isEmpty())
            values.append(SQLiteValue::integer(row->rowid.value()));
        scratch->execute(insert, values);
    }
    if (checks)
        scratch->execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=OFF"));

    char* message = nullptr;
    TrialOutcome outcome;
    outcome.result = sqlite3_exec(scratch->db(), script.constData(), nullptr, nullptr, &message);
    outcome.detail = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    scratch->rollbackQuietly();
    CancellationToken::checkCurrent();
    return outcome;
}

// Refuses a finished patch that would fail on its own source because of the selected rows: rows
// that hand a value of a unique index from one to another in the order the patch writes them (a
// chain or a swap), under whatever the index compares (columns, expressions, collations, a
// partial index's WHERE), or a row the patch writes that a CHECK constraint refuses. The trial
// holds the selected rows' source state, and `highest`, the source's row with the highest rowid
// that the patch keeps, so that rows it inserts are numbered as on the source. Every assertion
// of prior state holds there and nothing else can stop a change, so a change that meets a
// constraint is what ends the run, with the patch's own conflict; a second run without CHECK
// constraints tells the two kinds apart. Other rows are not copied: the patch may be meant for a
// target where they changed, and a row on its own never collides with them. So a patch that
// collides with `highest` alone is not refused either, unless a CHECK constraint refuses one of
// its writes on the selected rows by themselves (where the rows it inserts come after the highest
// of them).
void refuseFailingPatch(SQLiteConnection& source, const QByteArray& from, const QString& table,
                        const QStringList& columns, const QByteArray& rowidName,
                        const std::vector<SourceRow>& selected, const std::optional<SourceRow>& highest,
                        const QByteArray& script) {
    std::vector<const SourceRow*> rows;
    rows.reserve(selected.size() + 1);
    for (const SourceRow& row : selected)
        rows.push_back(&row);
    if (highest)
        rows.push_back(&*highest);
    const auto run = [&](bool checks) {
        return runTrial(source, from, table, columns, rowidName, rows, script, checks);
    };

    const TrialOutcome outcome = run(true);
    if (outcome.result == SQLITE_OK)
        return;
    if (!outcome.conflict())
        throw DatabaseError(outcome.detail, outcome.result);
    const auto breaksCheck = [&] {
        return DatabaseError(QStringLiteral("Selected rows break a CHECK constraint of table ") +
                                 quotedForSentence(table) + u'.',
                             1);
    };
    if (run(false).result == SQLITE_OK)
        throw breaksCheck();
    if (highest) {
        // A value taken from `highest` alone: the patch is built unless a CHECK constraint refuses
        // one of its writes, which only a run with CHECK constraints can still tell.
        rows.pop_back();
        if (run(false).result == SQLITE_OK) {
            if (run(true).result == SQLITE_OK)
                return;
            throw breaksCheck();
        }
    }
    throw refusal("Selected rows exchange values in a unique column. Export them in separate patches.");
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

    // What holds for the whole table, whichever rows are chosen.
    try {
        {
            // Text literals are written as UTF-8 bytes, which only a UTF-8 target reads as the same text.
            SQLiteStatement encoding = connection.prepare(QByteArrayLiteral("SELECT encoding FROM pragma_encoding"));
            if (!encoding.step() || encoding.value(0) != SQLiteValue::text("UTF-8"))
                throw refusal("Patch export supports UTF-8 databases only.");
        }
        ReviewedTable::validate(connection, plan.table, QStringLiteral("older"));
        ReviewedTable::validate(connection, plan.table, QStringLiteral("newer"));
    } catch (const DatabaseError& error) {
        if (error.code() == 1)
            throw TablePatchRefusal(error);
        throw;
    }

    const bool forward = direction == PatchDirection::forward;
    const QByteArray from = forward ? QByteArrayLiteral("older") : QByteArrayLiteral("newer");
    const QByteArray to = forward ? QByteArrayLiteral("newer") : QByteArrayLiteral("older");
    const QByteArray rowidName = separateRowidName(connection, from, plan.table, identity.allColumns);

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

    // The whole patch is the body of a TEMP trigger on a private temporary table, fired by one
    // INSERT: one statement, which SQLite applies completely or not at all, in autocommit mode or
    // inside a transaction, also when the runner goes on after an earlier error (a lock held by
    // another connection fails that statement as a whole). Every assertion aborts it with the
    // conflict message. Statements of a trigger body name their table without a schema, so the
    // table must not be shadowed by a temporary one.
    // Each statement of the body stands on its own line with its separator in front: a shell that
    // reads line by line tests the statement it collects for completeness after every line that
    // ends in a semicolon, which over thousands of lines would cost time growing with their square.
    const QByteArray gateName =
        quoted(QStringLiteral("orvik_patch_") + QUuid::createUuid().toString(QUuid::Id128).toUpper());
    const auto assertion = [](const QByteArray& condition) {
        return ";SELECT RAISE(ABORT,'" + QByteArray(conflictMessage) + "') WHERE CASE WHEN (" + condition +
               ") THEN 0 ELSE 1 END\n";
    };

    QByteArray script;
    script += "-- Orvik guarded patch: " + patchDirectionText(direction).toUtf8() + ", " +
              QByteArray::number(rowIDs.size()) + " selected row changes.\n";
    script += "-- Use a dedicated SQLite connection with no existing transaction, against a backup first.\n";
    script += "-- Stop on any SQL error. This patch does not migrate schemas or support triggers/FKs.\n";
    script += "-- sqlite3 -bail TARGET_COPY.sqlite < patch.sql\n";
    script += "-- Every assertion and change below runs inside one statement: all apply, or none.\n";
    script += "CREATE TEMP TABLE " + gateName + "(ready INTEGER NOT NULL);\n";
    script += "CREATE TEMP TRIGGER " + gateName + " AFTER INSERT ON " + gateName + " BEGIN\n";
    script += assertion(QByteArrayLiteral("(SELECT encoding FROM pragma_encoding)='UTF-8'")).mid(1);
    script += assertion("NOT EXISTS(SELECT 1 FROM temp.sqlite_schema WHERE type IN ('table','view') AND name "
                        "COLLATE NOCASE=" + tableLiteral + ')');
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
    // so a unique value given up by a deleted row is free before another row takes it. A change
    // that meets a constraint changes nothing (OR IGNORE), which its changes()=1 assertion turns
    // into the conflict.
    std::vector<QByteArray> deletions;
    std::vector<QByteArray> updates;
    std::vector<QByteArray> insertions;
    std::vector<SourceRow> fromRows; // the selected rows as the source holds them
    std::set<std::int64_t> fromRowids;
    std::set<std::int64_t> deletedRowids;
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
        const auto read = [&](const QByteArray& alias) -> std::optional<SourceRow> {
            const bool older = alias == "older";
            if ((older && kind == u"Inserted") || (!older && kind == u"Deleted"))
                return std::nullopt;
            return snapshotRow(connection, alias, T, identity, older ? olderKey : newerKey,
                               alias == from ? rowidName : QByteArray());
        };
        std::optional<SourceRow> fromRow = read(from);
        const std::optional<SourceRow> toRow = read(to);

        QByteArray statement;
        if (fromRow) {
            const QList<SQLiteValue>& fromValues = fromRow->values;
            // The key as the key's index compares it (which lets that index find the row), then
            // every column exactly.
            QList<QByteArray> keyValues;
            for (const QString& column : identity.columns)
                keyValues.append(PatchSQL::literal(fromValues.at(identity.allColumns.indexOf(column)), &connection));
            const QByteArray P = keyMatch(identity, keyValues) + " AND " +
                                 PatchSQL::predicate(identity.allColumns, fromValues, &connection);
            script += assertion("(SELECT count(*) FROM main." + T + " WHERE " + P + ")=1");
            if (toRow) {
                statement = ";UPDATE OR IGNORE " + T + " SET ";
                for (qsizetype i = 0; i < identity.allColumns.size(); ++i) {
                    if (i > 0)
                        statement += ',';
                    statement +=
                        quoted(identity.allColumns[i]) + '=' + PatchSQL::literal(toRow->values.at(i), &connection);
                }
                statement += " WHERE " + P + '\n';
                updates.push_back(statement);
            } else {
                statement = ";DELETE FROM " + T + " WHERE " + P + '\n';
                deletions.push_back(statement);
            }
            if (fromRow->rowid) {
                fromRowids.insert(*fromRow->rowid);
                if (!toRow)
                    deletedRowids.insert(*fromRow->rowid);
            }
            fromRows.push_back(std::move(*fromRow));
        } else if (toRow) {
            const QList<SQLiteValue>& toValues = toRow->values;
            QList<QByteArray> keyValues;
            for (const QString& column : identity.columns)
                keyValues.append(PatchSQL::literal(toValues.at(identity.allColumns.indexOf(column)), &connection));
            script += assertion("NOT EXISTS(SELECT 1 FROM main." + T + " WHERE " + keyMatch(identity, keyValues) + ')');
            QByteArray values;
            for (qsizetype i = 0; i < toValues.size(); ++i) {
                if (i > 0)
                    values += ',';
                values += PatchSQL::literal(toValues.at(i), &connection);
            }
            statement = ";INSERT OR IGNORE INTO " + T + '(' + columnList + ") VALUES(" + values + ")\n";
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
    script += ";END;\n";
    script += "INSERT INTO temp." + gateName + " VALUES(1);\n";
    script += "DROP TABLE temp." + gateName + ";\n";
    if (script.size() > patchByteLimit)
        throw refusal("Patch exceeds 8 MiB.");
    // Rows the patch inserts are numbered after the highest rowid it keeps, unless their key is
    // the rowid.
    const std::optional<SourceRow> highest =
        insertions.empty() || rowidName.isEmpty()
            ? std::nullopt
            : highestKeptRow(connection, from, T, rowidName, static_cast<int>(identity.allColumns.size()),
                             deletedRowids, fromRowids);
    refuseFailingPatch(connection, from, plan.table, identity.allColumns, rowidName, fromRows, highest, script);

    return SQLPatch{QString::fromUtf8(script), static_cast<std::int64_t>(rowIDs.size()), direction};
}

} // namespace orvik
