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

// What one program of a statement writes: the statement's own, or one a trigger or foreign-key
// action it sets off runs (each of those a program of its own).
struct Program {
    QSet<quint64> deletes;    // rows deleted (Delete, Clear)
    QSet<quint64> updates;    // rows of a rowid table rewritten by an UPDATE (Insert flagged as one)
    QSet<quint64> entries;    // entries written or removed (IdxInsert, IdxDelete): a WITHOUT ROWID table's rows
    bool virtualRows = false; // rows of a virtual table deleted, updated or replaced (VUpdate)
    QByteArray trigger;       // the trigger whose body this is (empty for the statement's own program and
                              // a foreign-key action's)
    QList<QByteArray> steps;  // the texts of the trigger's statements, as SQLite traces them

    void add(const Program& other) {
        deletes.unite(other.deletes);
        updates.unite(other.updates);
        entries.unite(other.entries);
        virtualRows = virtualRows || other.virtualRows;
        steps.append(other.steps);
    }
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

// The programs of the listing EXPLAIN gives of `text` on `db`: the statement's own first, then
// the programs of the triggers and foreign-key actions it sets off, each numbered from 0 again. A
// trigger's program opens with its name ("-- TRIGGER name") and traces each of its statements
// ("-- text") as it begins. Nothing when the listing cannot be read, or is not of all of `text`.
std::optional<std::vector<Program>> readListing(sqlite3* db, const QByteArray& text) {
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &prepared, &tail);
    const Statement listing(prepared, &sqlite3_finalize);
    if (result != SQLITE_OK || !prepared || tail != text.constData() + text.size())
        return std::nullopt;

    std::vector<Program> programs;
    QHash<int, quint64> written; // cursor → the b-tree it was opened on for writing
    int previous = -1;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(prepared)) == SQLITE_ROW) {
        const int address = sqlite3_column_int(prepared, 0);
        if (address <= previous || programs.empty()) {
            programs.emplace_back();
            written.clear();
        }
        previous = address;
        Program& program = programs.back();
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 1));
        const QByteArrayView opcode(name ? name : "");
        const int p1 = sqlite3_column_int(prepared, 2);
        const int p2 = sqlite3_column_int(prepared, 3);
        const int p3 = sqlite3_column_int(prepared, 4);
        const auto* p4 = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 5));
        const QByteArrayView comment(p4 ? p4 : "");
        const int p5 = sqlite3_column_int(prepared, 6);
        const auto cursorTree = [&]() -> std::optional<quint64> {
            const auto found = written.constFind(p1);
            return found == written.cend() ? std::nullopt : std::optional<quint64>(*found);
        };
        if (opcode == "Init" && address == 0 && comment.startsWith("-- TRIGGER ")) {
            program.trigger = comment.sliced(11).toByteArray();
        } else if (opcode == "Trace" && comment.startsWith("-- ")) {
            program.steps.append(comment.sliced(3).toByteArray());
        } else if (opcode == "OpenWrite") {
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
    return programs;
}

// The statement's own program, read from the listing EXPLAIN gives of the same text on the same
// connection.
std::optional<Program> readProgram(sqlite3* db, sqlite3_stmt* statement) {
    const char* sql = sqlite3_sql(statement);
    const QByteArrayView own = fromFirstToken(QByteArrayView(sql ? sql : ""));
    if (own.isEmpty())
        return std::nullopt;
    // The listing must be of this very statement: all of its text and nothing else.
    const std::optional<std::vector<Program>> programs = readListing(db, QByteArrayLiteral("EXPLAIN ") + own.toByteArray());
    if (!programs || programs->empty())
        return std::nullopt;
    return programs->front();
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

// The table an INSERT names and the names it lists for its columns, between the parentheses
// after the table's name:
//   [WITH …] INSERT [OR …] | REPLACE  INTO [schema .] table [AS alias] [( column, … )] …
// No columns when it lists none; nothing when the text holds no INTO outside parentheses (it
// inserts nothing); not `readable` when what follows its INTO does not read as above.
struct Insertion {
    bool readable = false;
    QByteArray table;
    QList<QByteArray> columns;
};

std::optional<Insertion> insertionOf(QByteArrayView sql) {
    const Tokens tokens(sql);
    std::size_t at = 0;
    while (at < tokens.size() && !(tokens.depths[at] == 0 && tokens.isWord(at, "INTO")))
        ++at;
    if (at == tokens.size())
        return std::nullopt;
    Insertion unreadable;
    std::optional<QByteArray> table = tokens.name(++at);
    if (!table)
        return unreadable;
    if (tokens.isSymbol(at + 1, '.')) {
        at += 2;
        if (!(table = tokens.name(at)))
            return unreadable;
    }
    if (tokens.isWord(at + 1, "AS")) {
        at += 2;
        if (!tokens.name(at))
            return unreadable;
    }
    Insertion insertion{true, *table, {}};
    if (!tokens.isSymbol(++at, '('))
        return insertion;
    for (;;) {
        const std::optional<QByteArray> column = tokens.name(++at);
        if (!column)
            return unreadable;
        insertion.columns.append(*column);
        if (tokens.isSymbol(++at, ')'))
            return insertion;
        if (!tokens.isSymbol(at, ','))
            return unreadable;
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

// Whether the INSERT among `texts` (a statement's, or those of a trigger's body) that adds rows to
// `table` writes its command column, if it is a full-text table: the hidden column named like the
// table, or FTS5's `rank`. Only an INSERT that lists its columns can, as hidden columns are never
// among the columns an INSERT takes without a list. Where no text reads as an INSERT of the
// table, one may name anything.
bool writesFullTextCommand(sqlite3* db, const QList<QByteArrayView>& texts, const QByteArray& database,
                           const QByteArray& table) {
    bool read = false;
    bool namesTable = false;
    bool namesRank = false;
    for (const QByteArrayView text : texts) {
        const std::optional<Insertion> insertion = insertionOf(text);
        if (!insertion || (insertion->readable && sqlite3_stricmp(insertion->table.constData(), table.constData()) != 0))
            continue;
        read = read || insertion->readable;
        namesTable = namesTable || !insertion->readable;
        namesRank = namesRank || !insertion->readable;
        for (const QByteArray& column : insertion->columns) {
            namesTable = namesTable || sqlite3_stricmp(column.constData(), table.constData()) == 0;
            namesRank = namesRank || sqlite3_stricmp(column.constData(), "rank") == 0;
        }
    }
    if (!read)
        namesTable = namesRank = true;
    if (!namesTable && !namesRank)
        return false;
    const std::optional<FullText> module = fullTextModule(db, database, table);
    if (!module)
        return true;
    return (*module != FullText::none && namesTable) || (*module == FullText::fts5 && namesRank);
}

// Notes that a statement, or a trigger's body, adds (INSERT), changes (UPDATE) or removes
// (DELETE) rows of `table` in `database`, unless its rows are kept in no file or by SQLite itself.
void noteTarget(QList<StatementEffects::Target>& targets, int action, const char* table, const char* database) {
    if (action != SQLITE_INSERT && action != SQLITE_UPDATE && action != SQLITE_DELETE)
        return;
    if (!table || isTemporary(database) || isKeptBySQLite(table))
        return;
    const QByteArray schema = database ? QByteArray(database) : QByteArrayLiteral("main");
    StatementEffects::Target* target = nullptr;
    for (StatementEffects::Target& known : targets)
        if (known.table == table && known.database == schema)
            target = &known;
    if (!target) {
        targets.append(StatementEffects::Target{schema, QByteArray(table)});
        target = &targets.last();
    }
    target->deletesOrUpdates = target->deletesOrUpdates || action != SQLITE_INSERT;
    target->inserts = target->inserts || action == SQLITE_INSERT;
    target->updates = target->updates || action == SQLITE_UPDATE;
}

// Whether a program that writes rows of `targets` (as the authorizer noted them) deletes or
// updates rows of a table in a file, or writes the command column of a full-text table there.
// `texts` are the statements the program runs.
bool writesDestructively(sqlite3* db, const QList<StatementEffects::Target>& targets, const Program& program,
                         const QList<QByteArrayView>& texts) {
    bool updatesAny = false;
    for (const StatementEffects::Target& target : targets)
        updatesAny = updatesAny || target.updates;
    const bool writesRows = !program.deletes.isEmpty() || !program.updates.isEmpty() || program.virtualRows ||
                            (updatesAny && !program.entries.isEmpty());
    for (const StatementEffects::Target& target : targets) {
        if (target.inserts && writesFullTextCommand(db, texts, target.database, target.table))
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
            if (program.virtualRows)
                return true;
            continue;
        }
        const QByteArray rootOf = "SELECT rootpage FROM " + quoteIdentifier(target.database) +
                                  ".sqlite_schema WHERE type = 'table' AND name = ?1";
        const std::optional<QByteArray> root = firstValue(db, rootOf, {target.table});
        if (!root)
            return true;
        const quint64 table = tree(index, root->toInt());
        if (program.deletes.contains(table) || program.updates.contains(table))
            return true;
        if (target.updates && program.entries.contains(table))
            return true; // an UPDATE of a WITHOUT ROWID table
    }
    return false;
}

// A transaction, or a savepoint of the one open, that is rolled back as it ends, so that nothing
// done inside it reaches the file or the transaction around it.
class RolledBack {
public:
    explicit RolledBack(sqlite3* db) : db_(db), outermost_(sqlite3_get_autocommit(db) != 0) {
        open_ = sqlite3_exec(db_, outermost_ ? "BEGIN" : "SAVEPOINT orvik_trigger_body", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
    }
    ~RolledBack() {
        if (!open_)
            return;
        if (outermost_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(db_, "ROLLBACK TO orvik_trigger_body", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "RELEASE orvik_trigger_body", nullptr, nullptr, nullptr);
        }
    }
    RolledBack(const RolledBack&) = delete;
    RolledBack& operator=(const RolledBack&) = delete;
    bool open() const { return open_; }

private:
    sqlite3* db_;
    bool outermost_;
    bool open_ = false;
};

// Notes what the body of one trigger writes while statements that fire it are prepared, and hands
// every action on to the connection's own authorizer for its verdict. Installed for as long as it
// lives, then the connection's authorizer is put back.
class TriggerNotes {
public:
    TriggerNotes(sqlite3* db, QByteArray trigger, StatementEffects::Authorizer connection)
        : db_(db), trigger_(std::move(trigger)), connection_(connection) {
        sqlite3_set_authorizer(db_, &TriggerNotes::authorize, this);
    }
    ~TriggerNotes() { sqlite3_set_authorizer(db_, connection_.callback, connection_.context); }
    TriggerNotes(const TriggerNotes&) = delete;
    TriggerNotes& operator=(const TriggerNotes&) = delete;
    const QList<StatementEffects::Target>& targets() const { return targets_; }

private:
    static int authorize(void* context, int action, const char* first, const char* second, const char* database,
                         const char* trigger) {
        auto& notes = *static_cast<TriggerNotes*>(context);
        if (trigger && sqlite3_stricmp(trigger, notes.trigger_.constData()) == 0)
            noteTarget(notes.targets_, action, first, database);
        const StatementEffects::Authorizer& next = notes.connection_;
        return next.callback ? next.callback(next.context, action, first, second, database, trigger) : SQLITE_OK;
    }

    sqlite3* db_;
    QByteArray trigger_;
    StatementEffects::Authorizer connection_;
    QList<StatementEffects::Target> targets_;
};

// The statements that fire a trigger on `table` of `database`, one for each event: an INSERT, a
// DELETE and an UPDATE that sets every column that can be set. Prepared only (behind EXPLAIN),
// never run.
QList<QByteArray> firingStatements(sqlite3* db, const QByteArray& database, const QByteArray& table) {
    const QByteArray name = quoteIdentifier(database) + '.' + quoteIdentifier(table);
    QList<QByteArray> statements{"EXPLAIN INSERT INTO " + name + " DEFAULT VALUES", "EXPLAIN DELETE FROM " + name};
    const QByteArray columnsOf = "SELECT name FROM pragma_table_xinfo(?1, ?2) WHERE hidden = 0";
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db, columnsOf.constData(), static_cast<int>(columnsOf.size()), &prepared, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(prepared);
        return statements;
    }
    const Statement columns(prepared, &sqlite3_finalize);
    sqlite3_bind_text(prepared, 1, table.constData(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(prepared, 2, database.constData(), static_cast<int>(database.size()), SQLITE_TRANSIENT);
    QList<QByteArray> assignments;
    while (sqlite3_step(prepared) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
        const QByteArray quoted = quoteIdentifier(QByteArray(column ? column : ""));
        assignments.append(quoted + " = " + quoted);
    }
    if (!assignments.isEmpty())
        statements.append("EXPLAIN UPDATE " + name + " SET " + assignments.join(", "));
    return statements;
}

} // namespace

void StatementEffects::clear() {
    targets_.clear();
    createdTrigger_.reset();
    dropsOrAlters_ = false;
}

void StatementEffects::note(int action, const char* first, const char* second, const char* database, const char* trigger) {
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
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
        if (!trigger && first && second)
            createdTrigger_ = CreatedTrigger{QByteArray(first), QByteArray(second),
                                             database ? QByteArray(database) : QByteArrayLiteral("main")};
        return;
    default:
        break;
    }
    // A named trigger's statements are the trigger's. Foreign-key actions and the statements a
    // module prepares name none: the program tells those apart.
    if (!trigger)
        noteTarget(targets_, action, first, database);
}

bool StatementEffects::destructive(sqlite3* db, sqlite3_stmt* statement, Authorizer authorizer) const {
    if (dropsOrAlters_)
        return true;
    if (!targets_.isEmpty()) {
        const std::optional<Program> program = readProgram(db, statement);
        if (!program)
            return true;
        const char* sql = sqlite3_sql(statement);
        if (writesDestructively(db, targets_, *program, {QByteArrayView(sql ? sql : "")}))
            return true;
    }
    return createdTrigger_ && triggerDestructive(db, statement, authorizer);
}

bool StatementEffects::triggerDestructive(sqlite3* db, sqlite3_stmt* statement, Authorizer authorizer) const {
    const CreatedTrigger& created = *createdTrigger_;
    // A trigger of that name already there is kept (IF NOT EXISTS), or the statement fails.
    const std::optional<QByteArray> existing = firstValue(
        db, "SELECT count(*) FROM " + quoteIdentifier(created.database) +
                ".sqlite_schema WHERE type = 'trigger' AND name = ?1 COLLATE NOCASE", {created.name});
    if (!existing)
        return true;
    if (existing->toInt() > 0)
        return false;

    const RolledBack transaction(db);
    if (!transaction.open())
        return true;
    const int stepped = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (stepped != SQLITE_DONE)
        return true;
    // The trigger's table lies in the trigger's schema, or for a TEMP trigger in any.
    QList<QByteArray> schemas;
    if (created.database.compare("temp", Qt::CaseInsensitive) != 0)
        schemas.append(created.database);
    else
        for (int index = 0; const char* name = sqlite3_db_name(db, index); ++index)
            schemas.append(QByteArray(name));

    const TriggerNotes notes(db, created.name, authorizer);
    Program body;
    bool found = false;
    for (const QByteArray& schema : schemas) {
        for (const QByteArray& firing : firingStatements(db, schema, created.table)) {
            const std::optional<std::vector<Program>> programs = readListing(db, firing);
            if (!programs)
                continue; // the table is not in this schema, or the trigger does not fire on this event
            for (const Program& program : *programs) {
                if (sqlite3_stricmp(program.trigger.constData(), created.name.constData()) != 0)
                    continue;
                body.add(program);
                found = true;
            }
        }
    }
    if (!found)
        return true; // the body could not be read
    QList<QByteArrayView> steps;
    for (const QByteArray& step : body.steps)
        steps.append(step);
    return writesDestructively(db, notes.targets(), body, steps);
}

} // namespace orvik
