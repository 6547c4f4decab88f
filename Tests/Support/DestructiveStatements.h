#pragma once

#include "OrvikCore/Database/SQLText.h"

#include <QString>
#include <QStringDecoder>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

// SQLite's own answer to whether a text would change or remove data: each of its statements is
// prepared in turn (never run) on a scratch schema of plain tables, as the query executor
// prepares them, until one fails to prepare, and an authorizer notes what each would do.
// Destructive are: a DELETE or UPDATE of a table (not the schema table, not from inside a trigger
// or view), every DROP, ALTER TABLE, and an INSERT whose program deletes rows (REPLACE).
// It also tells where SQLite ends each statement of a text, as the tail of each prepare gives it.
class DestructiveStatements {
public:
    DestructiveStatements() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("scratch database");
        // Both tables hold every column name the generated texts use, so that more of them prepare.
        const char* schema = "CREATE TABLE t(a, b, v, updated_at, [UPDATE]);"
                             "CREATE TABLE u(id INTEGER PRIMARY KEY, k UNIQUE, v, a, b, updated_at, [UPDATE]);"
                             "CREATE INDEX ix ON t(a);";
        if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("scratch schema");
        sqlite3_set_authorizer(db_, &DestructiveStatements::authorize, this);
    }
    ~DestructiveStatements() { sqlite3_close_v2(db_); }
    DestructiveStatements(const DestructiveStatements&) = delete;
    DestructiveStatements& operator=(const DestructiveStatements&) = delete;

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
            bool found = destructive_;
            std::string program;
            if (statement && inserts_ && !found)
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
    // `note(action, first, second, database, trigger)`), and asked `destructive(db, statement)`
    // of each statement that SQLite does not call read-only.
    template <typename Net>
    bool heldBy(Net& net, std::string_view sql) {
        const std::string text(sql);
        const char* cursor = text.c_str();
        const char* const end = cursor + text.size();
        while (cursor < end) {
            net.clear();
            noting_ = [&net](int action, const char* first, const char* second, const char* database,
                             const char* trigger) { net.note(action, first, second, database, trigger); };
            sqlite3_stmt* statement = nullptr;
            const char* tail = nullptr;
            const int prepared = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
            noting_ = nullptr;
            const bool held = prepared == SQLITE_OK && statement && !sqlite3_stmt_readonly(statement) &&
                              net.destructive(db_, statement);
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
