#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "Support/BidiOrder.h"
#include "Support/DestructiveStatements.h"

#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace orvik;

namespace {

const char* kindName(SQLTokenKind kind) {
    switch (kind) {
    case SQLTokenKind::space: return "space";
    case SQLTokenKind::comment: return "comment";
    case SQLTokenKind::word: return "word";
    case SQLTokenKind::quotedName: return "name";
    case SQLTokenKind::string: return "string";
    case SQLTokenKind::blob: return "blob";
    case SQLTokenKind::number: return "number";
    case SQLTokenKind::parameter: return "parameter";
    case SQLTokenKind::symbol: return "symbol";
    }
    return "?";
}

// The tokens other than white space as "kind:text" joined by " | ".
std::string described(const QByteArray& sql) {
    std::string out;
    for (const SQLToken& token : sqlTokens(sql)) {
        if (token.kind == SQLTokenKind::space)
            continue;
        if (!out.empty())
            out += " | ";
        out += kindName(token.kind);
        out += ':';
        out += sql.mid(token.begin, token.size).toStdString();
    }
    return out;
}

} // namespace

TEST(SQLTokens, FollowSQLiteTokenRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT $a(--); DELETE", "word:SELECT | parameter:$a(--) | symbol:; | word:DELETE"},
        {"@a(/*) :a::b(--) #x(*/) $a::b::c", "parameter:@a(/*) | parameter::a::b(--) | parameter:#x(*/) | parameter:$a::b::c"},
        // White space ends a suffix: SQLite refuses the token, and what follows is read again.
        {"$a( -- x", "parameter:$a( | comment:-- x"},
        {"$a(b", "parameter:$a(b"},
        // A suffix needs a name before it; a lone marker is a parameter SQLite refuses.
        {"$(--)", "parameter:$ | symbol:( | comment:--)"},
        {"?12 ? :1", "parameter:?12 | parameter:? | parameter::1"},
        {"'it''s -- x' \"a\"\"--\" `b``/*` [c--]", "string:'it''s -- x' | name:\"a\"\"--\" | name:`b``/*` | name:[c--]"},
        {"x'00' X'--' x'ab", "blob:x'00' | blob:X'--' | blob:x'ab"},
        {"xyz 'open -- DELETE", "word:xyz | string:'open -- DELETE"},
        {"[open /* DELETE", "name:[open /* DELETE"},
        {"1 -- c\n2.5e-3 /* b */ .5 0x1F 1e 3abc", "number:1 | comment:-- c | number:2.5e-3 | comment:/* b */ | number:.5 | number:0x1F | number:1e | number:3abc"},
        {"a/*/ b */c", "word:a | comment:/*/ b */ | word:c"},
        // "/*" as the last two characters is a slash and a star, not a comment.
        {"1 /*", "number:1 | symbol:/ | symbol:*"},
        {"/* open", "comment:/* open"},
        {"a->>b->c||d<>e<=f==g!=h<<i", "word:a | symbol:->> | word:b | symbol:-> | word:c | symbol:|| | word:d | symbol:<> | word:e | symbol:<= | word:f | symbol:== | word:g | symbol:!= | word:h | symbol:<< | word:i"},
        {"a$b _c9 \xC3\xA9t\xC3\xA9", "word:a$b | word:_c9 | word:\xC3\xA9t\xC3\xA9"},
        {"a-b", "word:a | symbol:- | word:b"},
        {"a\v--b", "word:a | symbol:\v | comment:--b"},
    };
    for (const auto& [sql, expected] : cases)
        EXPECT_EQ(described(QByteArray(sql)), expected) << sql;
}

// The UTF-8 and UTF-16 forms of a text split into the same tokens.
TEST(SQLTokens, TheSameTokensInUtf8AndUtf16) {
    const char* texts[] = {"SELECT $\xC3\xA9(--) -- \xE2\x80\xAE\nDELETE", "x'\xF0\x9F\x98\x80' [\xC3\xA9--] 'a\xE2\x80\xAE--'",
                           ":\xE2\x80\xAE::b(/*)"};
    for (const char* text : texts) {
        const QByteArray utf8(text);
        const QString utf16 = QString::fromUtf8(utf8);
        const auto bytes = sqlTokens(utf8);
        const auto units = sqlTokens(utf16);
        ASSERT_EQ(bytes.size(), units.size()) << text;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i].kind, units[i].kind) << text;
            EXPECT_EQ(utf8.mid(bytes[i].begin, bytes[i].size), utf16.mid(units[i].begin, units[i].size).toUtf8()) << text;
        }
    }
}

TEST(SQLTokens, WithoutCommentsKeepsEverythingElse) {
    EXPECT_EQ(withoutSQLComments(u"SELECT $a(--) -- x\n/* y */DELETE '--'"), QStringLiteral("SELECT $a(--)  \n DELETE '--'"));
}

// SQL shown among the program's text: names, literals and comments each in an isolate of their own,
// every character kept, so the statement after a right-to-left override reads as written.
TEST(ShownSQL, NamesLiteralsAndCommentsStandIsolatedWithTheirCharacters) {
    const struct {
        const char* what;
        const char16_t* sql;
        const char16_t* shown;
    } cases[] = {
        {"quoted name", u"CREATE TABLE \"abc\u202Edef\"(id INTEGER)",
         u"CREATE TABLE \u2068\"abc\u202Edef\"\u2069(id INTEGER)"},
        {"bare name beyond ASCII", u"CREATE TABLE abc\u202Edef(x)", u"CREATE TABLE \u2068abc\u202Edef\u2069(x)"},
        {"plain words untouched", u"CREATE TABLE books(id)", u"CREATE TABLE books(id)"},
        {"every quoting of a name", u"SELECT `a`, [b] FROM \"c\"",
         u"SELECT \u2068`a`\u2069, \u2068[b]\u2069 FROM \u2068\"c\"\u2069"},
        {"string and blob", u"DEFAULT 'x\u202E' CHECK(v <> x'00')",
         u"DEFAULT \u2068'x\u202E'\u2069 CHECK(v <> \u2068x'00'\u2069)"},
        {"comments, each line on its own", u"a -- n\u202E\n/* one\ntwo */b",
         u"a \u2068-- n\u202E\u2069\n\u2068/* one\u2069\n\u2068two */\u2069b"},
        {"a parameter beyond ASCII", u"SELECT $a(\u202E)", u"SELECT \u2068$a(\u202E)\u2069"},
        {"a stray pop closes an isolate of its own", u"\"a\u2069\u202Eb\"", u"\u2068\u2068\"a\u2069\u202Eb\"\u2069"},
        {"an opener left open gets its own pop", u"\"\u2067a\"", u"\u2068\"\u2067a\"\u2069\u2069"},
        {"an open literal runs to the end", u"SELECT 'ab", u"SELECT \u2068'ab\u2069"},
        {"empty", u"", u""},
    };
    const QString after = QStringLiteral(" NOT NULL, kept");
    for (const auto& entry : cases) {
        const QString sql = QString::fromUtf16(entry.sql);
        const IsolatedSQL shown = isolatedSQL(sql);
        EXPECT_EQ(shown.text, QString::fromUtf16(entry.shown)) << entry.what;
        EXPECT_EQ(shown.original(0, shown.text.size()), sql) << entry.what;
        // Whatever the statement holds, the words after it keep their order on every line.
        for (const QString& line : shown.text.split(u'\n'))
            EXPECT_TRUE(test::shownLeftToRight(line + after).endsWith(after)) << entry.what;
    }
    // Unshown, the override turns the words after the name around.
    EXPECT_FALSE(test::shownLeftToRight(QStringLiteral("\"abc\u202Edef\"") + after).endsWith(after));
}

TEST(ShownSQL, PartOfTheShownTextGivesBackTheSQLBehindIt) {
    const QString sql = QStringLiteral("CREATE TABLE \"abc\u2069def\"(v DEFAULT 'x')");
    const IsolatedSQL shown = isolatedSQL(sql);
    // From inside the name's isolate to inside the literal's.
    const qsizetype from = shown.text.indexOf(u'b');
    const qsizetype to = shown.text.indexOf(u'x') + 1;
    EXPECT_EQ(shown.original(from, to - from), QStringLiteral("bc\u2069def\"(v DEFAULT 'x"));
    EXPECT_EQ(shown.original(0, 0), QString());
    EXPECT_EQ(shown.original(shown.text.size() - 1, 5), QStringLiteral(")"));
}

// A name, text and SQL shown on one line give back the name and the SQL behind them.
TEST(ShownSQL, PiecesShownAfterOneAnotherGiveBackWhatStandsBehindThem) {
    IsolatedSQL line;
    line.appendIsolatedName(isolatedName(QStringLiteral("touch")));
    line.append(QStringLiteral("   "));
    line.append(isolatedSQL(QStringLiteral("INSERT INTO log VALUES('x')")));
    EXPECT_EQ(line.text, QStringLiteral("\u2068touch\u2069   INSERT INTO log VALUES(\u2068'x'\u2069)"));
    EXPECT_EQ(line.original(0, line.text.size()), QStringLiteral("touch   INSERT INTO log VALUES('x')"));
    const qsizetype from = line.text.indexOf(u'h');
    EXPECT_EQ(line.original(from, line.text.indexOf(u'x') + 1 - from), QStringLiteral("h   INSERT INTO log VALUES('x"));
}

namespace {

// Texts that mix statements, the words that ask, every kind of token that can hold a comment
// marker, bare markers and separators.
class SQLTextGenerator {
public:
    explicit SQLTextGenerator(std::uint32_t seed) : random_(seed) {}

    std::string text() {
        std::string out;
        const int statements = pick(1, 4);
        for (int i = 0; i < statements; ++i) {
            if (i > 0)
                out += pickOf(separators);
            out += statement();
        }
        // Now and then a marker or quote lands anywhere, breaking what it meets.
        for (int i = pick(0, 2); i > 0; --i) {
            const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(out.size())));
            out.insert(at, pickOf(loose));
        }
        return out;
    }

private:
    static constexpr std::array separators = {"; ", ";", ";\n", " ; ", ";;", "; -- c\n", "; /* c */ ", ";\t"};
    static constexpr std::array loose = {"--", "/*", "*/", "'", "\"", "`", "[", "]", "\n", ";", "(", ")", " ", "$a(", "x'"};
    // Tokens that may hold a comment marker, and some that hold a word that asks.
    static constexpr std::array tokens = {
        "$a(--)", "@a(--)", ":a::b(--)", "#a(--)", "$a(/*)", "$b(*/)", "@x(/*)", "@y(*/)", ":x(/*)", ":y(*/)",
        "$a(')", "$a(\")", "$a(x--y)", "$a( --)", "$a(--", ":a::(--)", "$::a(--)", "?1", "?", ":v", "@v", "$v",
        "'--'", "'/*'", "'*/'", "'it''s'", "'DELETE'", "'a;b'", "\"--\"", "\"/*\"", "\"a\"\"--\"", "[--]", "[/*]",
        "[*/]", "`--`", "`/*`", "x'00'", "x'--'", "X'/*'", "x'", "1", "2.5", "0x1f", "a", "b", "v", "updated_at",
        "'*/'", "$DELETE(--)", "[UPDATE]", "\"DROP\"", "-1", "1/2", "1-2", "1--2", "1/*2*/"};
    static constexpr std::array destructive = {
        "DELETE FROM t", "delete from t where a = {}", "UPDATE t SET v = {}", "update u set v = {} where k = 1",
        "DROP TABLE t", "DROP INDEX ix", "drop table if exists u", "ALTER TABLE t ADD COLUMN z",
        "ALTER TABLE t RENAME TO t2", "REPLACE INTO u(k) VALUES ({})", "INSERT OR REPLACE INTO u(k, v) VALUES (1, {})",
        "INSERT INTO u(k) VALUES ({}) ON CONFLICT(k) DO UPDATE SET v = 2", "WITH c AS (SELECT {}) DELETE FROM t",
        "WITH c(n) AS (SELECT 1) UPDATE t SET v = (SELECT n FROM c)"};
    static constexpr std::array harmless = {"SELECT {}", "SELECT {}, {}", "SELECT {} FROM t", "SELECT a FROM t WHERE v = {}",
                                            "INSERT INTO t(a) VALUES ({})", "SELECT * FROM u WHERE k IN ({}, {})",
                                            "VALUES ({})", "SELECT {} AS x FROM u"};

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <typename Array>
    std::string pickOf(const Array& array) {
        return array[static_cast<std::size_t>(pick(0, static_cast<int>(array.size()) - 1))];
    }

    std::string expression() {
        std::string out = pickOf(tokens);
        for (int i = pick(0, 2); i > 0; --i)
            out += pickOf(std::array{" || ", " + ", " ", "--", "/*", " -- c\n"}) + pickOf(tokens);
        return out;
    }

    std::string statement() {
        std::string shape = pick(0, 2) == 0 ? pickOf(destructive) : pickOf(harmless);
        std::string out;
        for (std::size_t at = 0;;) {
            const std::size_t slot = shape.find("{}", at);
            out += shape.substr(at, slot - at);
            if (slot == std::string::npos)
                break;
            out += expression();
            at = slot + 2;
        }
        return out;
    }

    std::mt19937 random_;
};

} // namespace

// Every generated text that SQLite would prepare into a destructive statement asks first. SQLite
// itself is the oracle: it prepares (never runs) each statement on a scratch schema.
TEST(QuerySafety, EveryTextSQLiteFindsDestructiveAsks) {
    test::DestructiveStatements oracle;
    SQLTextGenerator generator(20261225);
    int destructive = 0;
    int markerInsideAToken = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string sql = generator.text();
        if (!oracle.holdsOne(sql))
            continue;
        ++destructive;
        const QByteArray utf8 = QByteArray::fromStdString(sql);
        for (const SQLToken& token : sqlTokens(utf8)) {
            const QByteArray text = utf8.mid(token.begin, token.size);
            if (token.kind != SQLTokenKind::comment && (text.contains("--") || text.contains("/*"))) {
                ++markerInsideAToken;
                break;
            }
        }
        ASSERT_TRUE(QuerySafety::needsConfirmation(QString::fromStdString(sql))) << sql;
    }
    // The generator must reach the cases that matter, or the test proves nothing.
    EXPECT_GT(destructive, 2000);
    EXPECT_GT(markerInsideAToken, 1000);
    std::printf("%d destructive texts, %d with a comment marker inside a token\n", destructive, markerInsideAToken);
}
