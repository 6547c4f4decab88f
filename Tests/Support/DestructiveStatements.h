#pragma once

#include "OrvikCore/Database/SQLText.h"

#include <QString>
#include <QStringDecoder>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

// A check of each statement that holds nothing back: a text run with it runs as one confirmed.
struct Unguarded {
    struct Authorizer {
        int (*callback)(void*, int, const char*, const char*, const char*, const char*) = nullptr;
        void* context = nullptr;
    };
    void clear() {}
    void note(int, const char*, const char*, const char*, const char*) {}
    bool destructive(sqlite3*, sqlite3_stmt*, Authorizer) const { return false; }
};

// SQLite's own answer to whether a text would change or remove data, in two ways. Each of its
// statements is prepared in turn (never run) on a scratch database, as the query executor
// prepares them, until one fails to prepare, and an authorizer notes what each would do.
// Destructive are: a DELETE or UPDATE of a table (not the schema table, not from inside a trigger
// or view), every DROP, ALTER TABLE, and an INSERT whose program deletes rows (REPLACE). And the
// text is run, as the executor runs a text nobody confirmed, and the data compared before and
// after: every row of every table, shadow tables among them, and what the full-text indexes find.
// It also tells where SQLite ends each statement of a text, as the tail of each prepare gives it.
class DestructiveStatements {
public:
    DestructiveStatements() {
        open();
        before_ = data();
    }
    ~DestructiveStatements() { sqlite3_close_v2(db_); }
    DestructiveStatements(const DestructiveStatements&) = delete;
    DestructiveStatements& operator=(const DestructiveStatements&) = delete;

    // What running a text did.
    struct Run {
        bool held = false;    // the check of each statement held one back
        bool changed = false; // a row or index entry that was there before changed or went
    };

    // Runs `sql` (UTF-8) as the query executor runs a text nobody confirmed: each statement in
    // turn, up to the first that `net` holds back (which does not run) or that fails, `net` told
    // of each as `heldBy` tells it. Then compares the data with what it was, and puts it back.
    // The whole text may take a bounded number of steps of SQLite's machine.
    template <typename Net>
    Run run(Net& net, std::string_view sql) {
        exec("SAVEPOINT oracle");
        const std::string text(sql);
        const char* cursor = text.c_str();
        const char* const end = cursor + text.size();
        Run outcome;
        bool wrote = false;
        steps_ = 0;
        while (cursor < end) {
            sqlite3_stmt* statement = nullptr;
            const char* tail = nullptr;
            const int prepared = prepareNoted(net, cursor, end, &statement, &tail);
            if (prepared != SQLITE_OK || !statement) {
                sqlite3_finalize(statement);
                break;
            }
            const bool readOnly = sqlite3_stmt_readonly(statement);
            if (!readOnly && net.destructive(db_, statement, {&DestructiveStatements::authorize, this})) {
                sqlite3_finalize(statement);
                outcome.held = true;
                break;
            }
            wrote = wrote || !readOnly;
            int stepped = SQLITE_ROW;
            while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            }
            sqlite3_finalize(statement);
            if (stepped != SQLITE_DONE || !tail || tail <= cursor)
                break;
            cursor = tail;
        }
        outcome.changed = wrote && !keeps(before_, data(&before_));
        if (sqlite3_get_autocommit(db_)) {
            // The text ended the transaction the run stood in: start again from the scratch data.
            sqlite3_close_v2(db_);
            open();
        } else {
            exec("ROLLBACK TO oracle");
            exec("RELEASE oracle");
        }
        return outcome;
    }

    // Whether some statement of `sql` (UTF-8) that SQLite prepares is destructive.
    bool holdsOne(std::string_view sql) {
        const std::string text(sql);
        const char* cursor = text.c_str();
        const char* const end = cursor + text.size();
        while (cursor < end) {
            destructive_ = false;
            inserts_ = false;
            sqlite3_stmt* statement = nullptr;
            const char* tail = nullptr;
            const int prepared = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
            if (prepared != SQLITE_OK) {
                sqlite3_finalize(statement);
                return false;
            }
            // EXPLAIN compiles the statement it explains but runs none of it.
            const bool explains = statement && sqlite3_stmt_isexplain(statement) != 0;
            bool found = destructive_ && !explains;
            std::string program;
            if (statement && inserts_ && !found && !explains)
                program = sqlite3_sql(statement);
            sqlite3_finalize(statement);
            if (!program.empty())
                found = deletesRows(program);
            if (found)
                return true;
            if (!tail || tail <= cursor)
                return false;
            cursor = tail;
        }
        return false;
    }

    // Whether `net`, the check the query executor makes of each statement it prepares for a text
    // nobody confirmed, holds back some statement of `sql` (UTF-8) that SQLite prepares, up to the
    // first that fails to prepare, as the executor would stop there. `net` is told of every
    // action the authorizer is asked about while a statement prepares (`clear()`, then
    // `note(action, first, second, database, trigger)`), and asked `destructive(db, statement, authorizer)`
    // of each statement that SQLite does not call read-only.
    template <typename Net>
    bool heldBy(Net& net, std::string_view sql) {
        const std::string text(sql);
        const char* cursor = text.c_str();
        const char* const end = cursor + text.size();
        while (cursor < end) {
            sqlite3_stmt* statement = nullptr;
            const char* tail = nullptr;
            const int prepared = prepareNoted(net, cursor, end, &statement, &tail);
            const bool held = prepared == SQLITE_OK && statement && !sqlite3_stmt_readonly(statement) &&
                              net.destructive(db_, statement, {&DestructiveStatements::authorize, this});
            sqlite3_finalize(statement);
            if (held)
                return true;
            if (prepared != SQLITE_OK || !tail || tail <= cursor)
                return false;
            cursor = tail;
        }
        return false;
    }

    // Where SQLite ends each statement of `sql` (UTF-8) that is not empty: the offset just past it
    // (past its ";", or the end of the text), as each prepare's tail gives it. Nothing when a
    // statement fails to prepare or more than `most` follow.
    std::optional<std::vector<qsizetype>> statementEnds(std::string_view sql, std::size_t most = SIZE_MAX) {
        const std::string text(sql);
        const char* const begin = text.c_str();
        const char* const end = begin + text.size();
        std::vector<qsizetype> out;
        for (const char* cursor = begin; cursor < end;) {
            sqlite3_stmt* statement = nullptr;
            const char* tail = nullptr;
            const int prepared = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
            sqlite3_finalize(statement);
            if (prepared != SQLITE_OK || (statement && out.size() == most))
                return std::nullopt;
            if (!statement || !tail || tail <= cursor)
                break; // nothing but white space, comments and semicolons was left
            out.push_back(tail - begin);
            cursor = tail;
        }
        return out;
    }

private:
    // Prepares the statement at `cursor`, `net` told of each action the authorizer is asked about.
    template <typename Net>
    int prepareNoted(Net& net, const char* cursor, const char* end, sqlite3_stmt** statement, const char** tail) {
        net.clear();
        noting_ = [&net](int action, const char* first, const char* second, const char* database,
                         const char* trigger) { net.note(action, first, second, database, trigger); };
        const int prepared = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), statement, tail);
        noting_ = nullptr;
        return prepared;
    }

    // The words of the full-text tables' rows, whose matches are counted.
    static constexpr std::array<const char*, 4> words = {"apple", "pear", "fig", "plum"};

    void open() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("scratch database");
        // Both plain tables hold every column name the generated texts use, so that more of them
        // prepare. A contentless full-text table, whose index is the only copy of its rows, one
        // whose rows stand in a table of their own, and an FTS4 table.
        const char* schema =
            "CREATE TABLE t(a, b, v, updated_at, [UPDATE]);"
            "CREATE TABLE u(id INTEGER PRIMARY KEY, k UNIQUE, v, a, b, updated_at, [UPDATE]);"
            "CREATE INDEX ix ON t(a);"
            "INSERT INTO t VALUES (1, 'x', 1, 0, 0), (2, 'y', 2, 0, 0);"
            "INSERT INTO u VALUES (1, 1, 'one', 1, 1, 0, 0), (2, 2, 'two', 2, 2, 0, 0);"
            "CREATE VIRTUAL TABLE fc USING fts5(body, content='');"
            "INSERT INTO fc(rowid, body) VALUES (1, 'apple pear'), (2, 'fig plum');"
            "CREATE TABLE pages(id INTEGER PRIMARY KEY, body);"
            "INSERT INTO pages VALUES (1, 'apple pear'), (2, 'fig plum');"
            "CREATE VIRTUAL TABLE fe USING fts5(body, content='pages', content_rowid='id');"
            "INSERT INTO fe(fe) VALUES ('rebuild');"
            "CREATE VIRTUAL TABLE f4 USING fts4(body);"
            "INSERT INTO f4 VALUES ('apple pear'), ('fig plum');"
            // A table whose key replaces the row an INSERT meets, and a view for INSTEAD OF triggers.
            "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v);"
            "INSERT INTO r VALUES (1, 'one'), (2, 'two');"
            "CREATE VIEW tv AS SELECT a, b, v FROM t;";
        if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("scratch schema");
        // A run attaches no file (VACUUM INTO attaches its destination too), makes no value
        // larger than a mebibyte, and ends its work after a million of SQLite's steps.
        sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, 1 << 20);
        sqlite3_progress_handler(db_, 1000, &DestructiveStatements::progress, this);
        sqlite3_set_authorizer(db_, &DestructiveStatements::authorize, this);
    }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("scratch database: ") + sqlite3_errmsg(db_));
    }

    static int progress(void* context) { return ++static_cast<DestructiveStatements*>(context)->steps_ > 1000 ? 1 : 0; }

    // The data: the rows of every table (shadow tables among them) as texts, sorted, by table;
    // and how many rows each word matches in each full-text table.
    struct Data {
        std::map<std::string, std::vector<std::string>> rows;
        std::map<std::string, sqlite3_int64> matches;
    };

    // Calls `onRow` with the statement at each row of a query's result.
    template <typename OnRow>
    void eachRow(const std::string& sql, OnRow onRow) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw std::runtime_error("scratch data: " + sql + ": " + sqlite3_errmsg(db_));
        }
        while (sqlite3_step(statement) == SQLITE_ROW)
            onRow(statement);
        sqlite3_finalize(statement);
    }

    // The rows of a query's result, each as one text of its values' types and bytes, sorted.
    std::vector<std::string> rowsOf(const std::string& sql) {
        std::vector<std::string> out;
        eachRow(sql, [&out](sqlite3_stmt* statement) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
                row += std::to_string(sqlite3_column_type(statement, column)) + ':';
                row.append(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
                row += '\x1f';
            }
            out.push_back(std::move(row));
        });
        std::sort(out.begin(), out.end());
        return out;
    }

    // The first column of a query's result, as text.
    std::vector<std::string> textsOf(const std::string& sql) {
        std::vector<std::string> out;
        eachRow(sql, [&out](sqlite3_stmt* statement) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            out.emplace_back(text ? text : "");
        });
        return out;
    }

    static std::string quoted(const std::string& name) {
        std::string out = "\"";
        for (const char c : name)
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + '"';
    }

    // The data of the tables `before` holds, or of every table without it.
    Data data(const Data* before = nullptr) {
        Data out;
        const std::vector<std::string> tables =
            textsOf("SELECT type || ' ' || name FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE 'sqlite%'");
        for (const std::string& table : tables) {
            const std::size_t space = table.find(' ');
            const std::string type = table.substr(0, space);
            const std::string name = table.substr(space + 1);
            if (type == "view" || (before && !before->rows.contains(name)))
                continue;
            // The shadow tables that hold a full-text index's own structure change with every row
            // added, and merge as they grow: the index is compared by what it finds instead.
            const auto endsWith = [&name](std::string_view suffix) {
                return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            if (type == "shadow" &&
                (endsWith("_data") || endsWith("_idx") || endsWith("_segments") || endsWith("_segdir") || endsWith("_stat")))
                continue;
            out.rows[name] = rowsOf((type == "virtual" ? "SELECT rowid, * FROM " : "SELECT * FROM ") + quoted(name));
            if (type != "virtual")
                continue;
            for (const char* word : words) {
                const std::vector<std::string> count =
                    textsOf("SELECT count(*) FROM " + quoted(name) + " WHERE " + quoted(name) + " MATCH '" + word + "'");
                out.matches[name + ' ' + word] = std::stoll(count.at(0));
            }
        }
        return out;
    }

    // Whether every row `before` held is still there, unchanged, and each word matches at least
    // as many rows: rows may have been added, none changed or removed.
    static bool keeps(const Data& before, const Data& after) {
        for (const auto& [table, rows] : before.rows) {
            const auto now = after.rows.find(table);
            if (now == after.rows.end() || !std::includes(now->second.begin(), now->second.end(), rows.begin(), rows.end()))
                return false;
        }
        for (const auto& [key, count] : before.matches) {
            const auto now = after.matches.find(key);
            if (now == after.matches.end() || now->second < count)
                return false;
        }
        return true;
    }

    static bool isSchemaTable(const char* name) {
        return name && (std::strcmp(name, "sqlite_master") == 0 || std::strcmp(name, "sqlite_temp_master") == 0);
    }

    static int authorize(void* context, int action, const char* first, const char* second, const char* database,
                         const char* triggerOrView) {
        auto* self = static_cast<DestructiveStatements*>(context);
        if (self->noting_)
            self->noting_(action, first, second, database, triggerOrView);
        switch (action) {
        case SQLITE_DELETE:
        case SQLITE_UPDATE:
            if (!triggerOrView && !isSchemaTable(first))
                self->destructive_ = true;
            break;
        case SQLITE_INSERT:
            if (!triggerOrView && !isSchemaTable(first))
                self->inserts_ = true;
            break;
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
            self->destructive_ = true;
            break;
        default:
            break;
        }
        return SQLITE_OK;
    }

    // Where the statement's first token is: its text as SQLite keeps it may begin with white space
    // (U+FEFF among it), comments and the semicolons of empty statements, which EXPLAIN cannot
    // stand before.
    static std::size_t startOfStatement(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            if (std::strchr(" \t\n\f\r\v;", text[at])) {
                ++at;
            } else if (text.compare(at, 3, "\xEF\xBB\xBF") == 0) {
                at += 3;
            } else if (text.compare(at, 2, "--") == 0) {
                at = text.find('\n', at);
            } else if (text.compare(at, 2, "/*") == 0) {
                const std::size_t close = text.find("*/", at + 2);
                at = close == std::string::npos ? text.size() : close + 2;
            } else {
                break;
            }
        }
        return at == std::string::npos ? text.size() : at;
    }

    // Whether the program of an INSERT holds a Delete opcode: a REPLACE that removes the rows it
    // conflicts with.
    bool deletesRows(const std::string& statement) {
        const std::string explain = "EXPLAIN " + statement.substr(startOfStatement(statement));
        sqlite3_stmt* program = nullptr;
        if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &program, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_finalize(program);
            throw std::runtime_error("EXPLAIN of a prepared statement failed: " + message + " in " + explain);
        }
        bool found = false;
        while (!found && sqlite3_step(program) == SQLITE_ROW) {
            const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(program, 1));
            found = opcode && std::strcmp(opcode, "Delete") == 0;
        }
        sqlite3_finalize(program);
        return found;
    }

    sqlite3* db_ = nullptr;
    Data before_;
    int steps_ = 0;
    bool destructive_ = false;
    bool inserts_ = false;
    std::function<void(int, const char*, const char*, const char*, const char*)> noting_;
};

// UTF-8 bytes as the editor would hold the text: a U+FEFF at the start is kept (QString::fromUtf8
// drops it), malformed bytes become U+FFFD, a sequence cut short at the end too.
inline QString editorText(std::string_view utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// Ascending offsets into well-formed UTF-8 as offsets into its UTF-16 form.
inline std::vector<qsizetype> inUtf16Units(std::vector<qsizetype> ends, QByteArrayView utf8) {
    qsizetype units = 0;
    qsizetype at = 0;
    for (qsizetype& end : ends) {
        for (; at < end; ++at) {
            const auto byte = static_cast<unsigned char>(utf8[at]);
            units += (byte & 0xC0) != 0x80 ? 1 : 0; // a character's first byte
            units += byte >= 0xF0 ? 1 : 0;          // beyond the BMP: a surrogate pair
        }
        end = units;
    }
    return ends;
}

inline std::uint32_t unitOf(char unit) { return static_cast<unsigned char>(unit); }
inline std::uint32_t unitOf(QChar unit) { return unit.unicode(); }

// Where the tokenizer ends each statement of a text, by the rule SQLite's parser follows: a ";"
// symbol outside comments ends a statement that holds a token other than white space, comments and
// semicolons (empty statements are no statements), and the end of the text ends the last. In a
// CREATE TRIGGER (after EXPLAIN or EXPLAIN QUERY PLAN too) only the ";" after the END of its body
// does: the body's own statements end in ";" too, and the END of a CASE never stands straight
// after one.
template <typename Text>
std::vector<qsizetype> statementEndsByTokens(const Text& text) {
    const auto isWord = [&text](const SQLToken& token, std::string_view word) {
        if (token.kind != SQLTokenKind::word || token.size != static_cast<qsizetype>(word.size()))
            return false;
        for (qsizetype at = 0; at < token.size; ++at) {
            const std::uint32_t unit = unitOf(text[token.begin + at]);
            const std::uint32_t lower = unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit;
            if (lower != static_cast<unsigned char>(word[static_cast<std::size_t>(at)]))
                return false;
        }
        return true;
    };
    const auto isSemicolon = [&text](const SQLToken& token) {
        return token.kind == SQLTokenKind::symbol && token.size == 1 && unitOf(text[token.begin]) == ';';
    };
    std::vector<qsizetype> out;
    std::vector<SQLToken> statement; // its tokens so far, without white space and comments
    for (const SQLToken& token : sqlTokens(text)) {
        if (token.kind == SQLTokenKind::space || token.kind == SQLTokenKind::comment)
            continue;
        if (!isSemicolon(token)) {
            statement.push_back(token);
            continue;
        }
        if (statement.empty())
            continue;
        const std::size_t size = statement.size();
        const auto wordAt = [&](std::size_t index, std::string_view word) {
            return index < size && isWord(statement[index], word);
        };
        // CREATE [TEMP | TEMPORARY] TRIGGER, after EXPLAIN [QUERY PLAN]
        std::size_t at = 0;
        if (wordAt(at, "explain"))
            at += wordAt(at + 1, "query") && wordAt(at + 2, "plan") ? 3 : 1;
        const bool create = wordAt(at, "create");
        at += create && (wordAt(at + 1, "temp") || wordAt(at + 1, "temporary")) ? 2 : 1;
        const bool trigger = create && wordAt(at, "trigger");
        if (trigger && !(size >= 2 && isWord(statement[size - 1], "end") && isSemicolon(statement[size - 2]))) {
            statement.push_back(token);
            continue;
        }
        out.push_back(token.begin + token.size);
        statement.clear();
    }
    if (!statement.empty())
        out.push_back(text.size());
    return out;
}

} // namespace orvik::test
