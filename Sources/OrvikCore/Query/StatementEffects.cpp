#include "OrvikCore/Query/StatementEffects.h"

#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <vector>

namespace orvik {

namespace {

// Flags SQLite's code generator leaves in the operands of its opcodes.
constexpr int updatesRow = 0x04;      // P5 of Insert: the new row of an UPDATE (OPFLAG_ISUPDATE)
constexpr int rootInRegister = 0x10;  // P5 of OpenWrite: the root page is in a register (OPFLAG_P2ISREG)
constexpr int replaceOnConflict = 5;  // P5 of VUpdate: INSERT OR REPLACE (OE_Replace)

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

bool isTemporary(const char* database) { return database && sqlite3_stricmp(database, "temp") == 0; }

// The tables SQLite writes itself while statements run that change no rows of their own: the
// schema table (CREATE, and the schema changes) and the statistics tables (ANALYZE).
bool isKeptBySQLite(const char* table) {
    for (const char* name : {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"})
        if (sqlite3_stricmp(table, name) == 0)
            return true;
    return sqlite3_strnicmp(table, "sqlite_stat", 11) == 0;
}

// A table's b-tree: the index of its database on the connection and its root page.
quint64 tree(int database, int root) {
    return (static_cast<quint64>(static_cast<quint32>(database)) << 32) | static_cast<quint32>(root);
}

// What a statement's own program (not the programs of the triggers and foreign-key actions it
// sets off) writes.
struct Program {
    QSet<quint64> deletes;    // rows deleted (Delete, Clear)
    QSet<quint64> updates;    // rows of a rowid table rewritten by an UPDATE (Insert flagged as one)
    QSet<quint64> entries;    // entries written or removed (IdxInsert, IdxDelete): a WITHOUT ROWID table's rows
    bool virtualRows = false; // rows of a virtual table deleted, updated or replaced (VUpdate)
};

// The statement's text from its first token on: SQLite keeps with a statement the white space,
// comments and empty statements (bare semicolons) its prepare passed over, and EXPLAIN cannot
// stand before a semicolon.
QByteArrayView fromFirstToken(QByteArrayView text) {
    for (const SQLToken& token : sqlTokens(text)) {
        if (token.kind == SQLTokenKind::space || token.kind == SQLTokenKind::comment)
            continue;
        if (token.kind == SQLTokenKind::symbol && token.size == 1 && text[token.begin] == ';')
            continue;
        return text.sliced(token.begin);
    }
    return {};
}

// The statement's own program, read from the listing EXPLAIN gives of the same text on the same
// connection. The listing ends with the programs of the triggers and foreign-key actions, each
// numbered from 0 again, which are not the statement's own.
std::optional<Program> readProgram(sqlite3* db, sqlite3_stmt* statement) {
    const char* sql = sqlite3_sql(statement);
    const QByteArrayView own = fromFirstToken(QByteArrayView(sql ? sql : ""));
    if (own.isEmpty())
        return std::nullopt;
    const QByteArray text = QByteArrayLiteral("EXPLAIN ") + own.toByteArray();
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &prepared, &tail);
    const Statement listing(prepared, &sqlite3_finalize);
    // The listing must be of this very statement: all of its text and nothing else.
    if (result != SQLITE_OK || !prepared || tail != text.constData() + text.size())
        return std::nullopt;

    Program program;
    QHash<int, quint64> written; // cursor → the b-tree it was opened on for writing
    int previous = -1;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(prepared)) == SQLITE_ROW) {
        const int address = sqlite3_column_int(prepared, 0);
        if (address <= previous)
            break; // the first program of a trigger or foreign-key action
        previous = address;
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 1));
        const QByteArrayView opcode(name ? name : "");
        const int p1 = sqlite3_column_int(prepared, 2);
        const int p2 = sqlite3_column_int(prepared, 3);
        const int p3 = sqlite3_column_int(prepared, 4);
        const int p5 = sqlite3_column_int(prepared, 6);
        const auto cursorTree = [&]() -> std::optional<quint64> {
            const auto found = written.constFind(p1);
            return found == written.cend() ? std::nullopt : std::optional<quint64>(*found);
        };
        if (opcode == "OpenWrite") {
            if (p5 & rootInRegister)
                written.remove(p1); // a table or index the statement itself creates
            else
                written.insert(p1, tree(p3, p2));
        } else if (opcode.startsWith("Open") || opcode == "SorterOpen" || opcode == "ReopenIdx") {
            written.remove(p1); // the cursor now reads, or holds rows of its own
        } else if (opcode == "Delete") {
            if (const std::optional<quint64> target = cursorTree())
                program.deletes.insert(*target);
        } else if (opcode == "Clear") {
            program.deletes.insert(tree(p2, p1));
        } else if (opcode == "Insert") {
            if (const std::optional<quint64> target = cursorTree(); target && (p5 & updatesRow))
                program.updates.insert(*target);
        } else if (opcode == "IdxInsert" || opcode == "IdxDelete") {
            if (const std::optional<quint64> target = cursorTree())
                program.entries.insert(*target);
        } else if (opcode == "VUpdate") {
            // P1 is set only by an INSERT, which changes no row unless it replaces one.
            if (p1 == 0 || p5 == replaceOnConflict)
                program.virtualRows = true;
        }
    }
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
        return std::nullopt;
    return program;
}

int databaseIndex(sqlite3* db, const QByteArray& name) {
    for (int index = 0; const char* database = sqlite3_db_name(db, index); ++index)
        if (sqlite3_stricmp(database, name.constData()) == 0)
            return index;
    return -1;
}

// The first column of the first row of `sql` with the given text parameters, or nothing.
std::optional<QByteArray> firstValue(sqlite3* db, const QByteArray& sql, std::initializer_list<QByteArray> parameters) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), static_cast<int>(sql.size()), &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return std::nullopt;
    }
    const Statement read(prepared, &sqlite3_finalize);
    int parameter = 0;
    for (const QByteArray& value : parameters)
        sqlite3_bind_text(prepared, ++parameter, value.constData(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(prepared) != SQLITE_ROW)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
    return QByteArray(text ? text : "");
}

// The tokens of `text` without white space and comments, each with its depth of parentheses.
struct Tokens {
    QByteArrayView text;
    std::vector<SQLToken> tokens;
    std::vector<int> depths;

    explicit Tokens(QByteArrayView sql) : text(sql) {
        int depth = 0;
        for (const SQLToken& token : sqlTokens(sql)) {
            if (token.kind == SQLTokenKind::space || token.kind == SQLTokenKind::comment)
                continue;
            if (isSymbol(token, ')'))
                --depth;
            tokens.push_back(token);
            depths.push_back(depth);
            if (isSymbol(token, '('))
                ++depth;
        }
    }
    std::size_t size() const { return tokens.size(); }
    bool isSymbol(const SQLToken& token, char symbol) const {
        return token.kind == SQLTokenKind::symbol && token.size == 1 && text[token.begin] == symbol;
    }
    bool isSymbol(std::size_t at, char symbol) const { return at < size() && isSymbol(tokens[at], symbol); }
    bool isWord(std::size_t at, const char* word) const {
        if (at >= size() || tokens[at].kind != SQLTokenKind::word)
            return false;
        const QByteArray spelled = text.sliced(tokens[at].begin, tokens[at].size).toByteArray();
        return sqlite3_stricmp(spelled.constData(), word) == 0;
    }
    // A name as SQLite reads one where a name stands: a bare word, a quoted name or a string
    // literal, without its quotes (a doubled closing quote inside stands for one).
    std::optional<QByteArray> name(std::size_t at) const {
        if (at >= size())
            return std::nullopt;
        const SQLToken& token = tokens[at];
        const QByteArrayView spelled = text.sliced(token.begin, token.size);
        if (token.kind == SQLTokenKind::word)
            return spelled.toByteArray();
        if (token.kind != SQLTokenKind::quotedName && token.kind != SQLTokenKind::string)
            return std::nullopt;
        const char close = spelled[0] == '[' ? ']' : spelled[0];
        if (spelled.size() < 2 || spelled.back() != close)
            return std::nullopt; // left open: SQLite refuses it
        QByteArray out;
        for (qsizetype unit = 1; unit + 1 < spelled.size(); ++unit) {
            out += spelled[unit];
            if (spelled[unit] == close && close != ']')
                ++unit; // the second of a doubled quote
        }
        return out;
    }
};

// The names an INSERT lists for its columns, between the parentheses after its table's name:
//   [WITH …] INSERT [OR …] | REPLACE  INTO [schema .] table [AS alias] [( column, … )] …
// An empty list when it names none; nothing when the text does not read as an INSERT.
std::optional<QList<QByteArray>> insertedColumns(QByteArrayView sql) {
    const Tokens tokens(sql);
    std::size_t at = 0;
    while (at < tokens.size() && !(tokens.depths[at] == 0 && tokens.isWord(at, "INTO")))
        ++at;
    if (!tokens.name(++at))
        return std::nullopt;
    if (tokens.isSymbol(at + 1, '.')) {
        at += 2;
        if (!tokens.name(at))
            return std::nullopt;
    }
    if (tokens.isWord(at + 1, "AS")) {
        at += 2;
        if (!tokens.name(at))
            return std::nullopt;
    }
    QList<QByteArray> columns;
    if (!tokens.isSymbol(++at, '('))
        return columns;
    for (;;) {
        const std::optional<QByteArray> column = tokens.name(++at);
        if (!column)
            return std::nullopt;
        columns.append(*column);
        if (tokens.isSymbol(++at, ')'))
            return columns;
        if (!tokens.isSymbol(at, ','))
            return std::nullopt;
    }
}

enum class FullText { none, fts3or4, fts5 };

// The full-text module of a table: the module named after USING in its CREATE VIRTUAL TABLE text.
// Nothing when the schema cannot be read.
std::optional<FullText> fullTextModule(sqlite3* db, const QByteArray& database, const QByteArray& table) {
    // One row, empty for a table the schema does not hold (yet: one the statement creates).
    const QByteArray sqlOf = "SELECT coalesce((SELECT sql FROM " + quoteIdentifier(database) +
                             ".sqlite_schema WHERE type = 'table' AND name = ?1), '')";
    const std::optional<QByteArray> sql = firstValue(db, sqlOf, {table});
    if (!sql)
        return std::nullopt;
    const Tokens tokens{QByteArrayView(*sql)};
    std::size_t at = 0;
    while (at < tokens.size() && !tokens.isWord(at, "USING"))
        ++at;
    const std::optional<QByteArray> module = tokens.name(at + 1);
    if (!module)
        return FullText::none; // a table of a file, not a virtual one
    if (sqlite3_stricmp(module->constData(), "fts5") == 0)
        return FullText::fts5;
    if (sqlite3_stricmp(module->constData(), "fts3") == 0 || sqlite3_stricmp(module->constData(), "fts4") == 0)
        return FullText::fts3or4;
    return FullText::none;
}

// Whether the INSERT `statement` of `table` writes its command column, if it is a full-text table:
// the hidden column named like the table, or FTS5's `rank`. Only an INSERT that lists its columns
// can, as hidden columns are never among the columns an INSERT takes without a list.
bool writesFullTextCommand(sqlite3* db, sqlite3_stmt* statement, const QByteArray& database, const QByteArray& table) {
    const char* sql = sqlite3_sql(statement);
    const std::optional<QList<QByteArray>> columns = insertedColumns(QByteArrayView(sql ? sql : ""));
    bool namesTable = !columns; // a text not read as an INSERT may name anything
    bool namesRank = !columns;
    for (const QByteArray& column : columns.value_or(QList<QByteArray>())) {
        namesTable = namesTable || sqlite3_stricmp(column.constData(), table.constData()) == 0;
        namesRank = namesRank || sqlite3_stricmp(column.constData(), "rank") == 0;
    }
    if (!namesTable && !namesRank)
        return false;
    const std::optional<FullText> module = fullTextModule(db, database, table);
    if (!module)
        return true;
    return (*module != FullText::none && namesTable) || (*module == FullText::fts5 && namesRank);
}

} // namespace

void StatementEffects::clear() {
    targets_.clear();
    dropsOrAlters_ = false;
}

void StatementEffects::note(int action, const char* first, const char*, const char* database, const char* trigger) {
    switch (action) {
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
        dropsOrAlters_ = true;
        return;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        break;
    default:
        return;
    }
    // A named trigger's statements are the trigger's. Foreign-key actions and the statements a
    // module prepares name none: the program tells those apart.
    if (trigger || !first || isTemporary(database) || isKeptBySQLite(first))
        return;
    const QByteArray schema = database ? QByteArray(database) : QByteArrayLiteral("main");
    Target* target = nullptr;
    for (Target& known : targets_)
        if (known.table == first && known.database == schema)
            target = &known;
    if (!target) {
        targets_.append(Target{schema, QByteArray(first)});
        target = &targets_.last();
    }
    target->deletesOrUpdates = target->deletesOrUpdates || action != SQLITE_INSERT;
    target->inserts = target->inserts || action == SQLITE_INSERT;
    target->updates = target->updates || action == SQLITE_UPDATE;
}

bool StatementEffects::destructive(sqlite3* db, sqlite3_stmt* statement) const {
    if (dropsOrAlters_)
        return true;
    if (targets_.isEmpty())
        return false;
    const std::optional<Program> program = readProgram(db, statement);
    if (!program)
        return true;
    bool updatesAny = false;
    for (const Target& target : targets_)
        updatesAny = updatesAny || target.updates;
    const bool writesRows = !program->deletes.isEmpty() || !program->updates.isEmpty() || program->virtualRows ||
                            (updatesAny && !program->entries.isEmpty());
    for (const Target& target : targets_) {
        if (target.inserts && writesFullTextCommand(db, statement, target.database, target.table))
            return true;
        if (!target.deletesOrUpdates && !writesRows)
            continue; // a plain INSERT
        const int index = databaseIndex(db, target.database);
        // PRAGMA table_list tells tables, views, virtual tables and shadow tables apart.
        const std::optional<QByteArray> type =
            index < 0 ? std::nullopt
                      : firstValue(db, QByteArrayLiteral("SELECT type FROM pragma_table_list(?1) WHERE schema = ?2"),
                                   {target.table, target.database});
        if (!type)
            return true;
        if (*type == "shadow")
            continue; // written by its virtual table's module, for the rows of that table
        if (*type == "view") {
            // A view holds no rows: what a DELETE or UPDATE of it does, its INSTEAD OF trigger does.
            if (target.deletesOrUpdates)
                return true;
            continue;
        }
        if (*type == "virtual") {
            if (program->virtualRows)
                return true;
            continue;
        }
        const QByteArray rootOf = "SELECT rootpage FROM " + quoteIdentifier(target.database) +
                                  ".sqlite_schema WHERE type = 'table' AND name = ?1";
        const std::optional<QByteArray> root = firstValue(db, rootOf, {target.table});
        if (!root)
            return true;
        const quint64 table = tree(index, root->toInt());
        if (program->deletes.contains(table) || program->updates.contains(table))
            return true;
        if (target.updates && program->entries.contains(table))
            return true; // an UPDATE of a WITHOUT ROWID table
    }
    return false;
}

} // namespace orvik
