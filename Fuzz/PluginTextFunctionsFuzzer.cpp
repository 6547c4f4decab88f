// The stoppable like(), glob() and instr() of plugin reads answer as SQLite's own do. The first
// byte picks the expression (and LIKE's escape character); the rest is the pattern or needle, a
// NUL, then the text searched.

#include "FuzzSupport.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginTextFunctions.h"

#include <sqlite3.h>

#include <memory>
#include <string>

using namespace orvik;
using orvik::fuzz::require;

namespace {

// Runs one expression on two in-memory SQLite connections, one with the built-in text functions
// and one with the stoppable replacements, and demands equal answers. The replacements get a
// callback that always returns false, so no search is told to stop and every difference counts as
// a failure. Errors become strings too, so both connections must also fail alike.
std::shared_ptr<SQLiteConnection> memoryConnection(bool stoppable) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.inMemory = true;
    auto connection = SQLiteConnection::open(QString(), options);
    if (stoppable)
        installStoppableTextFunctions(*connection, [] { return false; });
    return connection;
}

// The expression's type and text, or its error.
std::string evaluate(SQLiteConnection& connection, const char* sql, const std::string& first,
                     const std::string& second, bool blobs) {
    // Stays null when preparing fails, so the early return has nothing to finalize.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.db(), sql, -1, &statement, nullptr) != SQLITE_OK)
        return std::string("prepare: ") + sqlite3_errmsg(connection.db());
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so both strings must outlive
    // the statement, which is finalized before returning.
    const auto bind = [&](int position, const std::string& value, bool blob) {
        if (blob)
            sqlite3_bind_blob(statement, position, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        else
            sqlite3_bind_text(statement, position, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    bind(1, first, blobs);
    bind(2, second, false);
    std::string answer;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        answer = std::to_string(sqlite3_column_type(statement, 0)) + ":" + (text ? text : "");
    } else {
        // Copied before finalizing, as later SQLite calls may overwrite the message.
        answer = std::string("error: ") + sqlite3_errmsg(connection.db());
    }
    sqlite3_finalize(statement);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes || size < 1)
        return 0;
    // Static, so the connections are opened once and serve every later input.
    static const auto builtin = memoryConnection(false);
    static const auto stoppable = memoryConnection(true);
    // The '%' and '_' escapes collide with LIKE's own wildcards, and 'é' takes more than one byte
    // in UTF-8.
    static const char* const expressions[] = {
        "SELECT ?2 LIKE ?1", "SELECT ?2 LIKE ?1 ESCAPE '!'", "SELECT ?2 LIKE ?1 ESCAPE '%'",
        "SELECT ?2 LIKE ?1 ESCAPE '_'", "SELECT ?2 LIKE ?1 ESCAPE 'é'", "SELECT ?2 GLOB ?1",
        "SELECT instr(?2, ?1)",
    };
    constexpr std::size_t count = sizeof expressions / sizeof expressions[0];
    const char* const sql = expressions[data[0] % count];
    // With seven expressions, byte 9 gives index 2 (ESCAPE '%') and 9 / 7 = 1, a blob; byte 2
    // gives the same expression with text.
    const bool blobs = data[0] / count % 2 == 1; // the pattern or needle bound as a blob
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = rest.find('\0');
    // Only the first NUL splits, so later ones stay in the searched text. Without any, the whole
    // rest is the pattern and the text is empty.
    const std::string first = rest.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : rest.substr(split + 1);
    require(evaluate(*stoppable, sql, first, second, blobs) == evaluate(*builtin, sql, first, second, blobs),
            "the stoppable function answers otherwise than SQLite's");
    return 0;
}
