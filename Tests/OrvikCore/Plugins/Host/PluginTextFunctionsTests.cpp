// The stoppable like(), glob() and instr() of plugin reads against SQLite's own, expression by
// expression, and how they stop.

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginTextFunctions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace orvik {
namespace {

// Each call opens a separate in-memory database, so a function registered on one connection cannot
// show up on another. The fixture needs that, because it calls this twice and changes only one of
// the two.
std::shared_ptr<SQLiteConnection> memoryConnection() {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.inMemory = true;
    return SQLiteConnection::open(QString(), options);
}

// What one expression gives: its type and text, or its error code and message.
std::string evaluate(SQLiteConnection& connection, const std::string& sql, const std::vector<std::string>& texts,
                     const std::vector<bool>& blobs = {}) {
    // A failed prepare leaves this null, so the early return below has nothing to finalize.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return "prepare: " + std::string(sqlite3_errmsg(connection.db()));
    // SQLite counts parameters from 1, so text 0 goes to position 1. The byte size is passed
    // explicitly, which lets a text with a zero byte inside arrive whole, and a text without an
    // entry in blobs is bound as text.
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const int position = static_cast<int>(index) + 1;
        const auto size = static_cast<int>(texts[index].size());
        if (index < blobs.size() && blobs[index])
            sqlite3_bind_blob(statement, position, texts[index].data(), size, SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(statement, position, texts[index].data(), size, SQLITE_TRANSIENT);
    }
    // The type number goes in front of the text, so a NULL, whose text pointer is null and whose
    // type is 5, gives "5:" and cannot be mistaken for an empty text, which gives "3:".
    std::string answer;
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        answer = std::to_string(sqlite3_column_type(statement, 0)) + ":" + (text ? text : "");
    } else {
        // Errors become part of the answer, so two connections can be compared on how they fail
        // just as on what they return.
        answer = "error " + std::to_string(step) + ": " + sqlite3_errmsg(connection.db());
    }
    sqlite3_finalize(statement);
    return answer;
}

// Holds two connections, one with SQLite's own functions and one with the stoppable replacements,
// and sends the same expression through both.
class PluginTextFunctionsTest : public ::testing::Test {
protected:
    // The callback counts its own calls and asks for a stop once the count passes stopAfter. It
    // reads both members through this at every look, so a test can change them after the
    // installation.
    void SetUp() override { installStoppableTextFunctions(*stoppable, [this] { return ++looks > stopAfter; }); }

    // Both sides go through evaluate, so a refused pattern or escape must give the same code and
    // message on each, not merely fail on each. A mismatch is reported without ending the test.
    void expectSame(const std::string& sql, const std::vector<std::string>& texts, const std::vector<bool>& blobs = {}) {
        EXPECT_EQ(evaluate(*stoppable, sql, texts, blobs), evaluate(*builtin, sql, texts, blobs))
            << sql << " with " << ::testing::PrintToString(texts);
    }

    std::shared_ptr<SQLiteConnection> builtin = memoryConnection();
    std::shared_ptr<SQLiteConnection> stoppable = memoryConnection();
    // Runs on across all evaluations in a test unless the test sets it back to zero.
    int looks = 0;
    // Over a billion looks, which in practice means no stop.
    int stopAfter = 1 << 30;
};

// Fixed cases, each aimed at one rule of matching, escaping, sets, blobs or NULL. No expected
// value is written down, because SQLite's own function supplies it.
TEST_F(PluginTextFunctionsTest, AnswerAsSQLiteDoes) {
    struct Case {
        // Operators take the searched text first and the pattern second. The direct call like(?,
        // ?, ?) takes the pattern first, then the text and the escape.
        const char* sql;
        std::vector<std::string> texts;
        std::vector<bool> blobs;
    };
    // One character more than SQLite's default pattern limit of 50,000 bytes, so the comparison
    // covers the error as well.
    const std::string longPattern(50001, 'a');
    // Not valid UTF-8: \xC3, for one, is followed by an ASCII bracket where a continuation byte is
    // due. The stoppable functions must read such bytes exactly as SQLite does.
    const std::string invalid = "a\xC3(\xED\xA0\x80\xF8\x88\x80\x80\x80z\xC0\xAF\xFF\x80";
    // Many cases sit on a boundary. "%_%_%_" needs at least three characters, so "ab" fails and
    // "abc" matches. In the GLOB set "[^]x]" the first closing bracket is a member, so "]" does
    // not match.
    const Case cases[] = {
        {"SELECT ? LIKE ?", {"Hello", "h%O"}, {}},
        {"SELECT ? LIKE ?", {"Hello", "h_lo"}, {}},
        {"SELECT ? LIKE ?", {"", "%"}, {}},
        {"SELECT ? LIKE ?", {"", ""}, {}},
        {"SELECT ? LIKE ?", {"abc", ""}, {}},
        {"SELECT ? LIKE ?", {"ab", "%_%_%_"}, {}},
        {"SELECT ? LIKE ?", {"abc", "%_%_%_"}, {}},
        {"SELECT ? LIKE ?", {"ÄBC", "äbc"}, {}},
        {"SELECT ? LIKE ?", {"xÄyÄz", "%Ä%z"}, {}},
        {"SELECT ? LIKE ?", {"x€y€", "%€"}, {}},
        {"SELECT ? LIKE ?", {invalid, "%(%z%"}, {}},
        {"SELECT ? LIKE ?", {invalid, "a\xC3(\xED\xA0\x80%"}, {}},
        {"SELECT ? LIKE ?", {invalid, "%\xEF\xBF\xBD%"}, {}},
        {"SELECT ? LIKE ?", {std::string("a\0b", 3), "a"}, {}},
        {"SELECT ? LIKE ?", {"a", longPattern}, {}},
        {"SELECT ? LIKE ?", {"abc", "abc"}, {true, false}},
        {"SELECT ? LIKE ?", {"abc", "abc"}, {false, true}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"50%", "50!%"}, {}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"505", "50!%"}, {}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"a_b", "%!_%"}, {}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"a!", "a!"}, {}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"a!", "%!"}, {}},
        {"SELECT ? LIKE ? ESCAPE '!'", {"xA", "%!a"}, {}},
        {"SELECT ? LIKE ? ESCAPE '%'", {"a%b", "a%%b"}, {}},
        {"SELECT ? LIKE ? ESCAPE '%'", {"axb", "a%%b"}, {}},
        {"SELECT ? LIKE ? ESCAPE '_'", {"a_b", "a__b"}, {}},
        {"SELECT ? LIKE ? ESCAPE '_'", {"a%b", "a%b"}, {}},
        {"SELECT ? LIKE ? ESCAPE 'ab'", {"a", "a"}, {}},
        {"SELECT ? LIKE ? ESCAPE ''", {"a", "a"}, {}},
        {"SELECT ? LIKE ? ESCAPE NULL", {"a", "a"}, {}},
        {"SELECT ? LIKE ? ESCAPE 'é'", {"a%", "aé%"}, {}},
        {"SELECT like(?, ?, ?)", {"a", "a", "\x80"}, {}},
        {"SELECT NULL LIKE ?", {"a"}, {}},
        {"SELECT 12 LIKE ?", {"1%"}, {}},
        {"SELECT ? GLOB ?", {"Hello", "H*o"}, {}},
        {"SELECT ? GLOB ?", {"Hello", "h*o"}, {}},
        {"SELECT ? GLOB ?", {"Hello", "H?llo"}, {}},
        {"SELECT ? GLOB ?", {"b", "[a-c]"}, {}},
        {"SELECT ? GLOB ?", {"d", "[^a-c]"}, {}},
        {"SELECT ? GLOB ?", {"]", "[]x]"}, {}},
        {"SELECT ? GLOB ?", {"]", "[^]x]"}, {}},
        {"SELECT ? GLOB ?", {"-", "[a-]"}, {}},
        {"SELECT ? GLOB ?", {"b", "[c-a]"}, {}},
        {"SELECT ? GLOB ?", {"é", "[à-ê]"}, {}},
        {"SELECT ? GLOB ?", {"a", "[a"}, {}},
        {"SELECT ? GLOB ?", {"xxab", "*[a][b]"}, {}},
        {"SELECT ? GLOB ?", {"xxab", "*[b]"}, {}},
        {"SELECT ? GLOB ?", {"", "*[b]"}, {}},
        {"SELECT ? GLOB ?", {"a*b", "a[*]b"}, {}},
        {"SELECT ? GLOB ?", {"ab", "*?*?*"}, {}},
        {"SELECT ? GLOB ?", {"a", "*??"}, {}},
        {"SELECT ? GLOB ?", {"a%", "a%"}, {}},
        {"SELECT ? GLOB ?", {"a", longPattern}, {}},
        {"SELECT instr(?, ?)", {"hello", "l"}, {}},
        {"SELECT instr(?, ?)", {"hello", ""}, {}},
        {"SELECT instr(?, ?)", {"", "a"}, {}},
        {"SELECT instr(?, ?)", {"hé€llo", "llo"}, {}},
        {"SELECT instr(?, ?)", {"hé€llo", "hé€llox"}, {}},
        {"SELECT instr(?, ?)", {"a\xC3(b", "b"}, {}},
        {"SELECT instr(?, ?)", {std::string("a\0bc", 4), "c"}, {}},
        {"SELECT instr(?, ?)", {std::string("a\0bc", 4), "c"}, {true, true}},
        {"SELECT instr(?, ?)", {"hé€llo", "llo"}, {true, true}},
        {"SELECT instr(?, ?)", {"hé€llo", "llo"}, {true, false}},
        {"SELECT instr(?, ?)", {"hé€llo", "llo"}, {false, true}},
        {"SELECT instr(?, ?)", {"", ""}, {true, true}},
        {"SELECT instr(12345, ?)", {"34"}, {}},
        {"SELECT instr(?, NULL)", {"a"}, {}},
        {"SELECT instr(NULL, ?)", {"a"}, {}},
    };
    for (const Case& test : cases)
        expectSame(test.sql, test.texts, test.blobs);
}

// Patterns and texts drawn from a small alphabet of wildcards, escapes, set brackets, letters in
// both cases and multi-byte and broken sequences, so that matches, near misses and odd forms
// all come up often.
TEST_F(PluginTextFunctionsTest, AnswerAsSQLiteDoesForGeneratedPatterns) {
    // Broken pieces can also join into whole characters: "\xC3" followed by "\x80" is a valid
    // two-byte sequence.
    const std::vector<std::string> pieces = {"a", "A", "b", "%", "_", "*", "?", "[", "]", "^", "-", "!",
                                             "é", "É", "€", "\xC3", "\x80", "\xFF", "ab", "[a-c]", "[^b]"};
    // The fixed seed makes every run draw the same sequence, so a failure can be repeated.
    std::mt19937 random(20261218);
    // Joins between zero and most pieces, so empty patterns and empty texts come up too.
    const auto draw = [&](int most) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, most)(random);
        for (int index = 0; index < count; ++index)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        return text;
    };
    for (int round = 0; round < 4000; ++round) {
        // Drawn in separate statements, because the order in which function arguments are
        // evaluated is not fixed and would change the sequence.
        const std::string pattern = draw(6);
        const std::string text = draw(10);
        expectSame("SELECT ? LIKE ?", {text, pattern});
        expectSame("SELECT ? LIKE ? ESCAPE '!'", {text, pattern});
        expectSame("SELECT ? GLOB ?", {text, pattern});
        // Here the pattern is a plain needle, and its wildcards stand for themselves.
        expectSame("SELECT instr(?, ?)", {text, pattern});
    }
}

TEST_F(PluginTextFunctionsTest, StopEndsAStatementWithTheInterruptCode) {
    // The text holds no "b", so nothing can match, yet each start agrees for up to 200 characters
    // before it fails. That is about 200,000 times 200, or 40 million, comparisons, enough work
    // for several looks.
    const std::string text(200000, 'a');
    const std::string pattern = "%" + std::string(200, 'a') + "b";
    const std::string needle = std::string(200, 'a') + "b";
    const struct {
        const char* sql;
        std::vector<std::string> texts;
    } cases[] = {
        {"SELECT ? LIKE ?", {text, pattern}},
        {"SELECT ? LIKE ? ESCAPE '!'", {text, pattern}},
        {"SELECT ? GLOB ?", {text, "*" + std::string(200, 'a') + "b"}},
        {"SELECT instr(?, ?)", {text, needle}},
    };
    for (const auto& test : cases) {
        // The functions look while they work: the answer comes from the third look, not the first.
        looks = 0;
        // Looks one and two return false, and the third, 3 > 2, asks for the stop.
        stopAfter = 2;
        // 9 is SQLITE_INTERRUPT, so the stop looks to a caller like an interrupted statement
        // rather than an ordinary function error.
        EXPECT_EQ(evaluate(*stoppable, test.sql, test.texts), "error 9: interrupted") << test.sql;
        // An exact count also shows that no further look follows the one that stopped the work.
        EXPECT_EQ(looks, 3) << test.sql;
    }
    // Without a stop the same work runs to its answer.
    stopAfter = 1 << 30;
    // The count goes on from 3 here, which does not matter against the raised limit.
    expectSame("SELECT ? LIKE ?", {text, pattern});
    expectSame("SELECT instr(?, ?)", {text, needle});
}

} // namespace
} // namespace orvik
