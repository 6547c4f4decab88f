// The guarded SQL patch of a held comparison: selected change rows of one compared table become
// a script whose assertions of the target's exact prior state and whose changes all run inside
// one statement, so the target gets every change or none, whatever the runner does after an error.

#include "OrvikCore/Snapshots/DatabaseDiffService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Database/ReviewedTable.h"

#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace orvik {

namespace {

constexpr qsizetype patchByteLimit = 8388608;
constexpr int patchRowLimit = 1000;

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// What every assertion of a patch raises when it does not hold.
const char conflictMessage[] = "Orvik patch conflict: no changes committed";

QByteArray quoted(const QString& name) { return quoteIdentifier(QByteArrayView(name.toUtf8())); }

// The names quoted, joined by commas.
QByteArray quotedList(const QStringList& names) {
    QByteArray list;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += ',';
        list += quoted(names[i]);
    }
    return list;
}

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
// `deleted` rowids), after which the rows it inserts are numbered: its rowid, and the row itself
// where it is not one of the `selected` rows the trial holds anyway. None where the patch keeps no
// row. At most one row more than the patch deletes is read.
struct HighestKeptRow {
    std::int64_t rowid = 0;
    std::optional<SourceRow> row;
};

std::optional<HighestKeptRow> highestKeptRow(SQLiteConnection& source, const QByteArray& from, const QByteArray& table,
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
        HighestKeptRow highest{rowid, std::nullopt};
        if (selected.count(rowid) == 0) {
            SourceRow row{{}, rowid};
            for (int i = 0; i < columnCount; ++i)
                row.values.append(rows.value(i, true));
            highest.row = std::move(row);
        }
        return highest;
    }
    return std::nullopt;
}

DatabaseError tableSentence(const char* before, const QString& table, const char* after = ".") {
    return DatabaseError(QString::fromUtf8(before) + quotedForSentence(table) + QString::fromUtf8(after), 1);
}

// What the user reads when the trial itself fails: never SQLite's text, nor the trial's SQL.
DatabaseError uncheckable(const QString& table) {
    return tableSentence("Selected rows cannot be checked on a copy of table ", table);
}

// What the trial needs of the table's definition in the source, read once.
struct TableSchema {
    QByteArray table;                                    // its CREATE TABLE text
    std::vector<std::pair<QByteArray, QByteArray>> indexes; // name and CREATE INDEX text of each index with one
    std::vector<bool> notNull;                           // per column: declared NOT NULL
    std::vector<QByteArray> uniqueConditions;            // the WHERE condition of each partial unique index

    bool holdsNullUnderNotNull(const SourceRow& row) const {
        for (qsizetype i = 0; i < row.values.size(); ++i)
            if (notNull.at(static_cast<std::size_t>(i)) && row.values[i].isNull())
                return true;
        return false;
    }
};

QByteArrayView tokenText(const QByteArray& sql, const SQLToken& token) {
    return QByteArrayView(sql).sliced(token.begin, token.size);
}

bool isWord(const QByteArray& sql, const SQLToken& token, const char* word) {
    return token.kind == SQLTokenKind::word && tokenText(sql, token).compare(word, Qt::CaseInsensitive) == 0;
}

bool isSpace(const SQLToken& token) {
    return token.kind == SQLTokenKind::space || token.kind == SQLTokenKind::comment;
}

// The depth of parentheses each token of `sql` stands at (an opening parenthesis at the depth
// outside it).
std::vector<int> depths(const QByteArray& sql, const std::vector<SQLToken>& tokens) {
    std::vector<int> result;
    result.reserve(tokens.size());
    int depth = 0;
    for (const SQLToken& token : tokens) {
        const bool symbol = token.kind == SQLTokenKind::symbol;
        if (symbol && tokenText(sql, token) == ")")
            --depth;
        result.push_back(depth);
        if (symbol && tokenText(sql, token) == "(")
            ++depth;
    }
    return result;
}

// A CREATE TABLE text with each NOT NULL column constraint written as NULL, which SQLite reads as
// no constraint (with the same conflict clause after it). Only a column constraint stands at the
// depth of the column definitions with NULL after its NOT; a NOT NULL of an expression stands
// deeper, inside the parentheses of its CHECK.
QByteArray withoutNotNull(const QByteArray& definition) {
    const std::vector<SQLToken> tokens = sqlTokens(QByteArrayView(definition));
    const std::vector<int> depth = depths(definition, tokens);
    QByteArray result;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (depth[i] == 1 && isWord(definition, tokens[i], "NOT")) {
            std::size_t next = i + 1;
            while (next < tokens.size() && isSpace(tokens[next]))
                ++next;
            if (next < tokens.size() && isWord(definition, tokens[next], "NULL"))
                continue;
        }
        result += tokenText(definition, tokens[i]);
    }
    return result;
}

// A CREATE UNIQUE INDEX text as CREATE INDEX: the same index, which holds equal values.
QByteArray withoutUnique(const QByteArray& index) {
    const std::vector<SQLToken> tokens = sqlTokens(QByteArrayView(index));
    QByteArray result;
    int words = 0;
    for (const SQLToken& token : tokens) {
        if (token.kind == SQLTokenKind::word && ++words == 2 && isWord(index, token, "UNIQUE"))
            continue;
        result += tokenText(index, token);
    }
    return result;
}

// The condition of a partial index: the text after the WHERE that follows its columns.
std::optional<QByteArray> partialCondition(const QByteArray& index) {
    const std::vector<SQLToken> tokens = sqlTokens(QByteArrayView(index));
    const std::vector<int> depth = depths(index, tokens);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (depth[i] == 0 && isWord(index, tokens[i], "WHERE"))
            return QByteArrayView(index).sliced(tokens[i].begin + tokens[i].size).toByteArray();
    return std::nullopt;
}

TableSchema readSchema(SQLiteConnection& source, const QByteArray& from, const QString& table,
                       const QStringList& columns) {
    const QList<SQLiteValue> names{SQLiteValue::text(table), SQLiteValue::text(QString::fromUtf8(from))};
    TableSchema schema;
    {
        // The table first, then its indexes; automatic indexes come with the table's constraints.
        SQLiteStatement objects = source.prepare(
            "SELECT type='index',name,sql FROM " + from + ".sqlite_schema WHERE tbl_name=? AND type IN "
            "('table','index') AND sql NOT NULL ORDER BY type='index'",
            {SQLiteValue::text(table)});
        while (objects.step()) {
            const QByteArray sql = objects.value(2, true).bytes();
            if (objects.value(0) == SQLiteValue::integer(0))
                schema.table = sql;
            else
                schema.indexes.emplace_back(objects.value(1).bytes(), sql);
        }
    }
    std::vector<QString> notNull;
    {
        SQLiteStatement info =
            source.prepare(QByteArrayLiteral("SELECT name FROM pragma_table_xinfo(?1,?2) WHERE \"notnull\""), names);
        while (info.step())
            notNull.push_back(info.value(0).textValue());
    }
    for (const QString& column : columns)
        schema.notNull.push_back(std::find(notNull.cbegin(), notNull.cend(), column) != notNull.cend());
    {
        SQLiteStatement partial = source.prepare(
            QByteArrayLiteral("SELECT name FROM pragma_index_list(?1,?2) WHERE \"unique\" AND partial"), names);
        while (partial.step()) {
            const QByteArray name = partial.value(0).bytes();
            for (const auto& [index, sql] : schema.indexes)
                if (index == name) {
                    const std::optional<QByteArray> condition = partialCondition(sql);
                    if (!condition)
                        throw uncheckable(table);
                    schema.uniqueConditions.push_back(*condition);
                }
        }
    }
    return schema;
}

int stopWhenCancelled(void* token) { return static_cast<const CancellationToken*>(token)->isCancelled() ? 1 : 0; }

// A database in memory of the patch's trial, interrupted when the current task is cancelled.
struct Scratch {
    CancellationToken token = CancellationToken::current(); // outlives the connection that looks at it
    std::shared_ptr<SQLiteConnection> connection;

    Scratch() {
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.inMemory = true;
        options.singleThread = true;
        connection = SQLiteConnection::open(QStringLiteral(":memory:"), options);
        connection->exchangeProgressHandler({stopWhenCancelled, &token, 1000});
        connection->execute(QByteArrayLiteral("PRAGMA temp_store=MEMORY"));
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// "INSERT INTO main.<table>(<columns>[,<rowid>]) VALUES(?,…)".
QByteArray insertSQL(const QString& table, const QStringList& columns, const QByteArray& rowidName) {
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
    return insert + ") VALUES(" + parameters + ')';
}

// What `work` on a scratch database returns, a failure of its SQL reported as `uncheckable`.
template <typename Work>
auto onScratch(const QString& table, Work work) {
    try {
        return work();
    } catch (const DatabaseError& error) {
        if (error.isCancellation())
            throw;
        throw uncheckable(table);
    }
}

// Puts the table on the scratch database with `rows` as the source holds them, every index on it
// and every definition text as the source has it. A row may break a NOT NULL the table declares,
// or share a value of a unique index with another, where the source got its declaration through
// writable_schema: such a table or index is first made without that NOT NULL or UNIQUE, and once
// the rows stand in it the source's text is put back, so that the patch's own writes meet the
// constraint as on the source. CHECK constraints are left out while the rows go in.
void loadTable(SQLiteConnection& scratch, const TableSchema& schema, const QString& table,
               const QStringList& columns, const QByteArray& rowidName, const std::vector<const SourceRow*>& rows) {
    struct Redeclared {
        const char* type;
        QByteArray name;
        QByteArray sql;
    };
    std::vector<Redeclared> redeclared;
    const auto holdsNull = [&](const SourceRow* row) { return schema.holdsNullUnderNotNull(*row); };
    if (std::any_of(rows.cbegin(), rows.cend(), holdsNull)) {
        scratch.execute(withoutNotNull(schema.table));
        redeclared.push_back({"table", table.toUtf8(), schema.table});
    } else {
        scratch.execute(schema.table);
    }
    const QByteArray insert = insertSQL(table, columns, rowidName);
    scratch.execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=ON"));
    for (const SourceRow* row : rows) {
        CancellationToken::checkCurrent();
        QList<SQLiteValue> values = row->values;
        if (!rowidName.isEmpty())
            values.append(SQLiteValue::integer(row->rowid.value()));
        scratch.execute(insert, values);
    }
    for (const auto& [name, sql] : schema.indexes) {
        CancellationToken::checkCurrent();
        try {
            scratch.execute(sql);
        } catch (const DatabaseError& error) {
            if (error.code() != SQLITE_CONSTRAINT_UNIQUE)
                throw;
            scratch.execute(withoutUnique(sql));
            redeclared.push_back({"index", name, sql});
        }
    }
    if (redeclared.empty())
        return;
    // Only here, on the scratch database, does the program write a definition text itself.
    sqlite3* db = scratch.db();
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr) != SQLITE_OK)
        throw scratch.error(sqlite3_errcode(db));
    scratch.execute(QByteArrayLiteral("PRAGMA writable_schema=ON"));
    for (const Redeclared& object : redeclared)
        scratch.execute(
            QByteArrayLiteral("UPDATE main.sqlite_schema SET sql=?1 WHERE type=?2 AND name=?3"),
            {SQLiteValue::text(object.sql), SQLiteValue::text(object.type), SQLiteValue::text(object.name)});
    scratch.execute(QByteArrayLiteral("PRAGMA writable_schema=RESET"));
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
        throw scratch.error(sqlite3_errcode(db));
}

struct TrialOutcome {
    int result = SQLITE_OK;
    QString detail; // SQLite's message
    bool conflict() const { return result == SQLITE_CONSTRAINT_TRIGGER && detail == QLatin1String(conflictMessage); }
};

// Runs the patch inside a transaction, rolled back, on a scratch database in memory holding the
// table as the source defines it with every index on it, and `rows` as the source holds them: on
// their rowids where `rowidName` names them (loadTable). The patch's own writes meet the CHECK
// constraints only when `checks`.
TrialOutcome runTrial(const TableSchema& schema, const QString& table, const QStringList& columns,
                      const QByteArray& rowidName, const std::vector<const SourceRow*>& rows,
                      const QByteArray& script, bool checks) {
    Scratch scratch;
    SQLiteConnection& db = *scratch.connection;
    onScratch(table, [&] {
        db.execute(QByteArrayLiteral("BEGIN"));
        loadTable(db, schema, table, columns, rowidName, rows);
        if (checks)
            db.execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=OFF"));
    });

    char* message = nullptr;
    TrialOutcome outcome;
    outcome.result = sqlite3_exec(db.db(), script.constData(), nullptr, nullptr, &message);
    outcome.detail = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    db.rollbackQuietly();
    CancellationToken::checkCurrent();
    if (outcome.result != SQLITE_OK && !outcome.conflict()) {
        if ((outcome.result & 0xff) == SQLITE_INTERRUPT)
            throw DatabaseError(outcome.detail, outcome.result);
        throw uncheckable(table);
    }
    return outcome;
}

DatabaseError renumberedRows(const QString& table) {
    return tableSentence("Selected rows would get other row numbers on the base, which a constraint of table ", table,
                         " reads.");
}

// Whether a constraint of the table reads its rowid, as SQLite's programs on `scratch`, which holds
// the table, tell: a CHECK constraint (an UPDATE of the rowid alone tests just the constraints that
// read it), or the condition of a partial unique index.
bool constraintReadsRowid(SQLiteConnection& scratch, const TableSchema& schema, const QString& table,
                          const QByteArray& rowidName) {
    const auto holdsOpcode = [&](const QByteArray& sql, const char* opcode, std::optional<int> p1) {
        SQLiteStatement listing = scratch.prepare("EXPLAIN " + sql);
        while (listing.step())
            if (listing.value(1) == SQLiteValue::text(opcode) &&
                (!p1 || listing.value(2) == SQLiteValue::integer(*p1)))
                return true;
        return false;
    };
    if (holdsOpcode("UPDATE main." + quoted(table) + " SET " + rowidName + '=' + rowidName, "Halt",
                    SQLITE_CONSTRAINT_CHECK))
        return true;
    for (const QByteArray& condition : schema.uniqueConditions)
        if (holdsOpcode("SELECT (" + condition + "\n) FROM main." + quoted(table) + " NOT INDEXED", "Rowid",
                        std::nullopt))
            return true;
    return false;
}

// Refuses rows the patch inserts where the base's largest rowid is taken before they are all
// numbered, and a constraint of the table reads the rowid: SQLite gives them free rowids at random,
// which the constraint may see otherwise than the ones they hold in the snapshot they come from.
void refuseUnnumberedRows(const TableSchema& schema, const QString& table, const QByteArray& rowidName) {
    Scratch scratch;
    SQLiteConnection& db = *scratch.connection;
    const bool reads = onScratch(table, [&] {
        db.execute(schema.table);
        return constraintReadsRowid(db, schema, table, rowidName);
    });
    if (reads)
        throw renumberedRows(table);
}

// A row the patch writes on another rowid on its base than it holds in the snapshot it comes from.
struct RenumberedRow {
    QList<SQLiteValue> values; // as the patch writes them
    std::int64_t base = 0;     // the rowid the patch gives it on its base
    std::int64_t snapshot = 0; // its rowid in the snapshot it comes from
};

// Refuses rows that a constraint of the table sees otherwise on the rowid the patch gives them on
// its base than on the one they hold in the snapshot they come from: a CHECK constraint that
// refuses a row on the base's rowid alone, or a partial unique index whose condition holds for it
// there alone, where the index may find its value on a row of the base that the snapshot does not
// show beside it. Each row is tried alone on a scratch copy of the table; its writes meet the
// table's NOT NULL constraints already.
void refuseRenumberedRows(const TableSchema& schema, const QString& table, const QStringList& columns,
                          const QByteArray& rowidName, const std::vector<RenumberedRow>& rows) {
    if (rows.empty())
        return;
    Scratch scratch;
    SQLiteConnection& db = *scratch.connection;
    const bool renumbered = onScratch(table, [&] {
        db.execute(schema.table);
        const QByteArray insert = insertSQL(table, columns, rowidName);
        std::vector<QByteArray> held;
        for (const QByteArray& condition : schema.uniqueConditions)
            held.push_back("SELECT CASE WHEN (" + condition + "\n) THEN 1 ELSE 0 END FROM main." + quoted(table) +
                           " WHERE " + rowidName + "=?");
        struct Seen {
            bool passesChecks = true;
            std::vector<bool> held; // by each partial unique index
        };
        const auto seen = [&](const RenumberedRow& row, std::int64_t rowid) {
            QList<SQLiteValue> values = row.values;
            values.append(SQLiteValue::integer(rowid));
            Seen result;
            db.execute(QByteArrayLiteral("SAVEPOINT probe"));
            db.execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=ON"));
            db.execute(insert, values);
            for (const QByteArray& sql : held) {
                SQLiteStatement statement = db.prepare(sql, {SQLiteValue::integer(rowid)});
                result.held.push_back(statement.step() && statement.value(0) == SQLiteValue::integer(1));
            }
            db.execute(QByteArrayLiteral("ROLLBACK TO probe"));
            db.execute(QByteArrayLiteral("PRAGMA ignore_check_constraints=OFF"));
            try {
                db.execute(insert, values);
            } catch (const DatabaseError& error) {
                if (error.code() != SQLITE_CONSTRAINT_CHECK)
                    throw;
                result.passesChecks = false;
            }
            db.execute(QByteArrayLiteral("ROLLBACK TO probe"));
            db.execute(QByteArrayLiteral("RELEASE probe"));
            return result;
        };
        for (const RenumberedRow& row : rows) {
            CancellationToken::checkCurrent();
            const Seen onBase = seen(row, row.base);
            const Seen inSnapshot = seen(row, row.snapshot);
            bool otherwise = !onBase.passesChecks && inSnapshot.passesChecks;
            for (std::size_t i = 0; i < held.size(); ++i)
                otherwise = otherwise || (onBase.held[i] && !inSnapshot.held[i]);
            if (otherwise)
                return true;
        }
        return false;
    });
    if (renumbered)
        throw renumberedRows(table);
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
void refuseFailingPatch(const TableSchema& schema, const QString& table, const QStringList& columns,
                        const QByteArray& rowidName, const std::vector<SourceRow>& selected,
                        const std::optional<SourceRow>& highest, const QByteArray& script) {
    std::vector<const SourceRow*> rows;
    rows.reserve(selected.size() + 1);
    for (const SourceRow& row : selected)
        rows.push_back(&row);
    if (highest)
        rows.push_back(&*highest);
    const auto run = [&](bool checks) { return runTrial(schema, table, columns, rowidName, rows, script, checks); };

    if (run(true).result == SQLITE_OK)
        return;
    const auto breaksCheck = [&] { return tableSentence("Selected rows break a CHECK constraint of table ", table); };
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

// Refuses a patch of the table whichever of its rows are chosen, as a TablePatchRefusal: a
// database that is not UTF-8, or a table a reviewed change may not write in either snapshot.
void refuseTablePatch(SQLiteConnection& connection, const QString& table) {
    try {
        {
            // Text literals are written as UTF-8 bytes, which only a UTF-8 target reads as the same text.
            SQLiteStatement encoding = connection.prepare(QByteArrayLiteral("SELECT encoding FROM pragma_encoding"));
            if (!encoding.step() || encoding.value(0) != SQLiteValue::text("UTF-8"))
                throw refusal("Patch export supports UTF-8 databases only.");
        }
        ReviewedTable::validate(connection, table, QStringLiteral("older"));
        ReviewedTable::validate(connection, table, QStringLiteral("newer"));
    } catch (const DatabaseError& error) {
        if (error.code() == 1)
            throw TablePatchRefusal(error);
        throw;
    }
}

// One statement of the patch's body that aborts it with the conflict message unless `condition`
// holds. Each statement of the body stands on its own line with its separator in front: a shell
// that reads line by line tests the statement it collects for completeness after every line that
// ends in a semicolon, which over thousands of lines would cost time growing with their square.
QByteArray assertion(const QByteArray& condition) {
    return ";SELECT RAISE(ABORT,'" + QByteArray(conflictMessage) + "') WHERE CASE WHEN (" + condition +
           ") THEN 0 ELSE 1 END\n";
}

// A selected change row as the snapshots hold it: the row it comes from (none for a row the patch
// inserts) and the row it leads to (none for a row the patch deletes).
struct ChangedRow {
    std::optional<SourceRow> from;
    std::optional<SourceRow> to;
};

// The guarded patch of selected change rows of one compared table, written as the rows are added.
//
// The whole patch is the body of a TEMP trigger on a private temporary table, fired by one INSERT:
// one statement, which SQLite applies completely or not at all, in autocommit mode or inside a
// transaction, also when the runner goes on after an earlier error (a lock held by another
// connection fails that statement as a whole). Every assertion aborts it with the conflict
// message. Statements of a trigger body name their table without a schema, so the table must not
// be shadowed by a temporary one.
class PatchWriter {
public:
    // Reads what the patch and its trials need of the table in the snapshot its rows come from.
    PatchWriter(SQLiteConnection& connection, const QString& table, const ComparisonIdentity& identity,
                PatchDirection direction);

    // The comments, the gate and the assertions about the whole target that open the script.
    void writeHeader(qsizetype rowCount);
    // The assertion of the target's prior state for change `id`, read by `changeSQL` from the
    // comparison's change table, and its change, kept until `writeChanges`.
    void addChange(const QByteArray& changeSQL, std::int64_t id);
    // The kept changes, each followed by its changes()=1 assertion, and the INSERT that fires them.
    void writeChanges();
    // Refuses the finished patch where its rows would stand on other rowids on the source than in
    // the snapshot they come from while a constraint reads the rowid, or where it would fail on
    // its own source.
    void refuseOnSource();

    const QByteArray& script() const { return script_; }

private:
    ChangedRow readChange(const QByteArray& changeSQL, std::int64_t id);
    // The literals of the key columns of `values`, a row of every column.
    QList<QByteArray> keyLiterals(const QList<SQLiteValue>& values) const;
    // A row the target holds as `fromRow` exactly: its update to `toRow`, or its deletion.
    QByteArray writeChangeOf(SourceRow fromRow, const std::optional<SourceRow>& toRow);
    // A row the target does not hold: its insertion as `toRow`.
    QByteArray writeInsertionOf(const SourceRow& toRow);
    // Gives the rows the patch inserts the rowids they get on the source, after `numberedAfter`,
    // and keeps those that differ from their snapshot's as renumbered. False where the largest
    // rowid is taken before every one of them is numbered: SQLite gives the rest free rowids at
    // random, and none is known.
    bool numberInsertedRows(std::int64_t numberedAfter);

    SQLiteConnection& connection_;
    const QString& table_;
    const ComparisonIdentity& identity_;
    const PatchDirection direction_;
    const QByteArray quotedTable_;
    const QByteArray from_;
    const QByteArray to_;
    const QByteArray rowidName_;
    const TableSchema schema_;
    const QByteArray gateName_;
    const QByteArray columnList_; // every column, quoted, in the table's order
    QByteArray script_;

    // Change statements by kind: rows that disappear first, then rows that change, then new rows,
    // so a unique value given up by a deleted row is free before another row takes it. A change
    // that meets a constraint changes nothing (OR IGNORE), which its changes()=1 assertion turns
    // into the conflict.
    std::vector<QByteArray> deletions_;
    std::vector<QByteArray> updates_;
    std::vector<QByteArray> insertions_;
    qsizetype keptBytes_ = 0;
    std::vector<SourceRow> fromRows_; // the selected rows as the source holds them
    std::set<std::int64_t> fromRowids_;
    std::set<std::int64_t> deletedRowids_;
    // Rows the patch writes on another rowid than they hold in the snapshot they come from; the
    // rows it inserts, with that rowid, until the base's rowid for them is known.
    std::vector<RenumberedRow> renumbered_;
    std::vector<RenumberedRow> inserted_;
};

PatchWriter::PatchWriter(SQLiteConnection& connection, const QString& table, const ComparisonIdentity& identity,
                         PatchDirection direction)
    : connection_(connection), table_(table), identity_(identity), direction_(direction), quotedTable_(quoted(table)),
      from_(direction == PatchDirection::forward ? QByteArrayLiteral("older") : QByteArrayLiteral("newer")),
      to_(direction == PatchDirection::forward ? QByteArrayLiteral("newer") : QByteArrayLiteral("older")),
      rowidName_(separateRowidName(connection, from_, table, identity.allColumns)),
      schema_(readSchema(connection, from_, table, identity.allColumns)),
      gateName_(quoted(QStringLiteral("orvik_patch_") + QUuid::createUuid().toString(QUuid::Id128).toUpper())),
      columnList_(quotedList(identity.allColumns)) {}

void PatchWriter::writeHeader(qsizetype rowCount) {
    QByteArray definition;
    {
        SQLiteStatement statement =
            connection_.prepare("SELECT sql FROM " + from_ + ".sqlite_schema WHERE type='table' AND name=?",
                                {SQLiteValue::text(table_)});
        if (!statement.step())
            throw refusal("Missing table definition.");
        definition = PatchSQL::literal(statement.value(0), &connection_);
    }
    const QByteArray tableLiteral = PatchSQL::literal(SQLiteValue::text(table_));

    script_ += "-- Orvik guarded patch: " + patchDirectionText(direction_).toUtf8() + ", " +
               QByteArray::number(rowCount) + " selected row changes.\n";
    script_ += "-- Use a dedicated SQLite connection with no existing transaction, against a backup first.\n";
    script_ += "-- Stop on any SQL error. This patch does not migrate schemas or support triggers/FKs.\n";
    script_ += "-- sqlite3 -bail TARGET_COPY.sqlite < patch.sql\n";
    script_ += "-- Every assertion and change below runs inside one statement: all apply, or none.\n";
    script_ += "CREATE TEMP TABLE " + gateName_ + "(ready INTEGER NOT NULL);\n";
    script_ += "CREATE TEMP TRIGGER " + gateName_ + " AFTER INSERT ON " + gateName_ + " BEGIN\n";
    script_ += assertion(QByteArrayLiteral("(SELECT encoding FROM pragma_encoding)='UTF-8'")).mid(1);
    script_ += assertion("NOT EXISTS(SELECT 1 FROM temp.sqlite_schema WHERE type IN ('table','view') AND name "
                         "COLLATE NOCASE=" + tableLiteral + ')');
    script_ += assertion("(SELECT sql FROM main.sqlite_schema WHERE type='table' AND name=" + tableLiteral + ") IS " +
                         definition);
    script_ += assertion(QByteArrayLiteral("NOT EXISTS(SELECT 1 FROM main.sqlite_schema WHERE type='trigger')"));
    // SQLite resolves table names ignoring ASCII case, so a foreign key naming this table in any
    // case refers to it.
    script_ += assertion("NOT EXISTS(SELECT 1 FROM main.sqlite_schema s JOIN pragma_foreign_key_list(s.name) f "
                         "WHERE s.type='table' AND (s.name COLLATE NOCASE=" + tableLiteral +
                         " OR f.\"table\" COLLATE NOCASE=" + tableLiteral + "))");
}

ChangedRow PatchWriter::readChange(const QByteArray& changeSQL, std::int64_t id) {
    SQLiteStatement change = connection_.prepare(changeSQL, {SQLiteValue::integer(id)});
    if (!change.step())
        throw refusal("A selected change is no longer available.");
    const QString kind = change.value(1).display();
    const auto k = static_cast<int>(identity_.columns.size());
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
        return snapshotRow(connection_, alias, quotedTable_, identity_, older ? olderKey : newerKey, rowidName_);
    };
    ChangedRow rows;
    rows.from = read(from_);
    rows.to = read(to_);
    return rows;
}

QList<QByteArray> PatchWriter::keyLiterals(const QList<SQLiteValue>& values) const {
    QList<QByteArray> keyValues;
    for (const QString& column : identity_.columns)
        keyValues.append(PatchSQL::literal(values.at(identity_.allColumns.indexOf(column)), &connection_));
    return keyValues;
}

void PatchWriter::addChange(const QByteArray& changeSQL, std::int64_t id) {
    CancellationToken::checkCurrent();
    ChangedRow rows = readChange(changeSQL, id);
    // A NULL that the patch writes into a NOT NULL column fails on every target; one that the
    // source holds there (its declaration given through writable_schema) the patch cannot
    // assert, as SQLite reads "IS NULL" of a NOT NULL column as false.
    for (const std::optional<SourceRow>* row : {&std::as_const(rows.from), &std::as_const(rows.to)})
        if (*row && schema_.holdsNullUnderNotNull(**row))
            throw tableSentence("Selected rows break a NOT NULL constraint of table ", table_);

    QByteArray statement;
    if (rows.from)
        statement = writeChangeOf(std::move(*rows.from), rows.to);
    else if (rows.to)
        statement = writeInsertionOf(*rows.to);
    keptBytes_ += statement.size();
    if (script_.size() + keptBytes_ > patchByteLimit)
        throw refusal("Patch exceeds 8 MiB. Select fewer rows.");
}

QByteArray PatchWriter::writeChangeOf(SourceRow fromRow, const std::optional<SourceRow>& toRow) {
    const QList<SQLiteValue>& fromValues = fromRow.values;
    // The key as the key's index compares it (which lets that index find the row), then every
    // column exactly.
    const QByteArray P = keyMatch(identity_, keyLiterals(fromValues)) + " AND " +
                         PatchSQL::predicate(identity_.allColumns, fromValues, &connection_);
    script_ += assertion("(SELECT count(*) FROM main." + quotedTable_ + " WHERE " + P + ")=1");
    QByteArray statement;
    if (toRow) {
        statement = ";UPDATE OR IGNORE " + quotedTable_ + " SET ";
        for (qsizetype i = 0; i < identity_.allColumns.size(); ++i) {
            if (i > 0)
                statement += ',';
            statement += quoted(identity_.allColumns[i]) + '=' + PatchSQL::literal(toRow->values.at(i), &connection_);
        }
        statement += " WHERE " + P + '\n';
        updates_.push_back(statement);
    } else {
        statement = ";DELETE FROM " + quotedTable_ + " WHERE " + P + '\n';
        deletions_.push_back(statement);
    }
    if (fromRow.rowid) {
        fromRowids_.insert(*fromRow.rowid);
        if (!toRow)
            deletedRowids_.insert(*fromRow.rowid);
        else if (*toRow->rowid != *fromRow.rowid)
            renumbered_.push_back({toRow->values, *fromRow.rowid, *toRow->rowid});
    }
    fromRows_.push_back(std::move(fromRow));
    return statement;
}

QByteArray PatchWriter::writeInsertionOf(const SourceRow& toRow) {
    const QList<SQLiteValue>& toValues = toRow.values;
    script_ += assertion("NOT EXISTS(SELECT 1 FROM main." + quotedTable_ + " WHERE " +
                         keyMatch(identity_, keyLiterals(toValues)) + ')');
    QByteArray values;
    for (qsizetype i = 0; i < toValues.size(); ++i) {
        if (i > 0)
            values += ',';
        values += PatchSQL::literal(toValues.at(i), &connection_);
    }
    const QByteArray statement = ";INSERT OR IGNORE INTO " + quotedTable_ + '(' + columnList_ + ") VALUES(" + values +
                                 ")\n";
    insertions_.push_back(statement);
    if (toRow.rowid)
        inserted_.push_back({toValues, 0, *toRow.rowid});
    return statement;
}

void PatchWriter::writeChanges() {
    const QByteArray changed = assertion(QByteArrayLiteral("changes()=1"));
    for (const auto* group : {&deletions_, &updates_, &insertions_})
        for (const QByteArray& statement : *group) {
            script_ += statement;
            script_ += changed;
        }
    script_ += ";END;\n";
    script_ += "INSERT INTO temp." + gateName_ + " VALUES(1);\n";
    script_ += "DROP TABLE temp." + gateName_ + ";\n";
    if (script_.size() > patchByteLimit)
        throw refusal("Patch exceeds 8 MiB.");
}

bool PatchWriter::numberInsertedRows(std::int64_t numberedAfter) {
    if (numberedAfter > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(inserted_.size()))
        return false;
    std::int64_t next = numberedAfter;
    for (RenumberedRow& row : inserted_) {
        row.base = ++next;
        if (row.base != row.snapshot)
            renumbered_.push_back(std::move(row));
    }
    return true;
}

void PatchWriter::refuseOnSource() {
    // Rows the patch inserts are numbered after the highest rowid it keeps, unless their key is
    // the rowid. Past the largest rowid SQLite picks free ones at random, and no rowid of the base
    // is known for them.
    const std::optional<HighestKeptRow> highest =
        insertions_.empty() || rowidName_.isEmpty()
            ? std::nullopt
            : highestKeptRow(connection_, from_, quotedTable_, rowidName_,
                             static_cast<int>(identity_.allColumns.size()), deletedRowids_, fromRowids_);
    if (!numberInsertedRows(highest ? highest->rowid : 0))
        refuseUnnumberedRows(schema_, table_, rowidName_);
    refuseRenumberedRows(schema_, table_, identity_.allColumns, rowidName_, renumbered_);
    refuseFailingPatch(schema_, table_, identity_.allColumns, rowidName_, fromRows_,
                       highest ? highest->row : std::nullopt, script_);
}

} // namespace

SQLPatch DatabaseDiffService::buildPatch(const QString& tableID, const QSet<std::int64_t>& rowIDs,
                                         PatchDirection direction) {
    const auto found = plans_.find(tableID);
    if (!connection_ || found == plans_.end() || rowIDs.isEmpty() || rowIDs.size() > patchRowLimit)
        throw refusal("Select 1\u20131,000 rows from a supported comparison.");
    const Plan plan = found->second;
    refuseTablePatch(*connection_, plan.table);

    PatchWriter patch(*connection_, plan.table, plan.identity, direction);
    patch.writeHeader(rowIDs.size());
    std::vector<std::int64_t> ids(rowIDs.cbegin(), rowIDs.cend());
    std::sort(ids.begin(), ids.end());
    const QByteArray changeSQL = "SELECT * FROM " + quoted(plan.store) + " WHERE id=?";
    for (const std::int64_t id : ids)
        patch.addChange(changeSQL, id);
    patch.writeChanges();
    patch.refuseOnSource();
    return SQLPatch{QString::fromUtf8(patch.script()), static_cast<std::int64_t>(rowIDs.size()), direction};
}

} // namespace orvik
