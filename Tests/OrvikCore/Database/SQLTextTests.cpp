#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Query/StatementEffects.h"
#include "Support/BidiOrder.h"
#include "Support/DestructiveStatements.h"

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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

// Bytes beyond printable ASCII as \xNN, so that a failing text can be copied from the log.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += byte;
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    return out;
}

// The tokens other than ASCII white space as "kind:text" joined by " | ".
std::string described(const QByteArray& sql) {
    std::string out;
    for (const SQLToken& token : sqlTokens(sql)) {
        const QByteArray text = sql.mid(token.begin, token.size);
        if (token.kind == SQLTokenKind::space && std::all_of(text.begin(), text.end(), [](char c) { return c > 0; }))
            continue;
        if (!out.empty())
            out += " | ";
        out += kindName(token.kind);
        out += ':';
        out += text.toStdString();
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
        // U+FEFF where a token starts is white space of its own; inside a name or a parameter it
        // belongs to it, as does any byte from 0x80 on.
        {"SELECT \xEF\xBB\xBF$a(--); DELETE FROM small",
         "word:SELECT | space:\xEF\xBB\xBF | parameter:$a(--) | symbol:; | word:DELETE | word:FROM | word:small"},
        {"SELECT \xEF\xBB\xBF$a(--); UPDATE t SET a=0",
         "word:SELECT | space:\xEF\xBB\xBF | parameter:$a(--) | symbol:; | word:UPDATE | word:t | word:SET | word:a | symbol:= | number:0"},
        {"SELECT 1, \xEF\xBB\xBF$x(/*); DROP TABLE u; SELECT 1 /* */",
         "word:SELECT | number:1 | symbol:, | space:\xEF\xBB\xBF | parameter:$x(/*) | symbol:; | word:DROP | word:TABLE | word:u | symbol:; | word:SELECT | number:1 | comment:/* */"},
        {"WITH c AS (SELECT \xEF\xBB\xBF$a(--)) DELETE FROM t",
         "word:WITH | word:c | word:AS | symbol:( | word:SELECT | space:\xEF\xBB\xBF | parameter:$a(--) | symbol:) | word:DELETE | word:FROM | word:t"},
        {"SELECT \xEF\xBB\xBF$a(--); INSERT OR REPLACE INTO u VALUES(1,9)",
         "word:SELECT | space:\xEF\xBB\xBF | parameter:$a(--) | symbol:; | word:INSERT | word:OR | word:REPLACE | word:INTO | word:u | word:VALUES | symbol:( | number:1 | symbol:, | number:9 | symbol:)"},
        {"a\xEF\xBB\xBF \xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" "b $c\xEF\xBB\xBF(\xEF\xBB\xBF) ?1\xEF\xBB\xBF 1\xEF\xBB\xBF",
         "word:a\xEF\xBB\xBF | space:\xEF\xBB\xBF | space:\xEF\xBB\xBF | space:\xEF\xBB\xBF | word:b | parameter:$c\xEF\xBB\xBF(\xEF\xBB\xBF) | parameter:?1 | space:\xEF\xBB\xBF | number:1\xEF\xBB\xBF"},
        // Its first byte alone, or before other bytes, starts a name as before.
        {"\xEF\xBB x \xEF\xBF\xBD\xEF\xBB\xBF \xEF", "word:\xEF\xBB | word:x | word:\xEF\xBF\xBD\xEF\xBB\xBF | word:\xEF"},
        // A hexadecimal number ends at its last hex digit: what follows is a token of its own.
        {"0x1fz 0x1f$a(--) 0X1Fx'00' 0x1f\xEF\xBB\xBF$b(--) 1e5x",
         "number:0x1f | word:z | number:0x1f | parameter:$a(--) | number:0X1F | blob:x'00' | number:0x1f | space:\xEF\xBB\xBF | parameter:$b(--) | number:1e5x"},
    };
    for (const auto& [sql, expected] : cases)
        EXPECT_EQ(described(QByteArray(sql)), expected) << sql;
}

// The UTF-8 and UTF-16 forms of a text split into the same tokens.
TEST(SQLTokens, TheSameTokensInUtf8AndUtf16) {
    const char* texts[] = {"SELECT $\xC3\xA9(--) -- \xE2\x80\xAE\nDELETE", "x'\xF0\x9F\x98\x80' [\xC3\xA9--] 'a\xE2\x80\xAE--'",
                           ":\xE2\x80\xAE::b(/*)", "\xEF\xBB\xBF\xEF\xBB\xBF$a(--) x\xEF\xBB\xBF ?1\xEF\xBB\xBF-- c\n\xEF\xBF\xBD 0x1f\xEF\xBB\xBF"};
    for (const char* text : texts) {
        const QByteArray utf8(text);
        const QString utf16 = test::editorText(utf8.toStdString());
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
    struct Case {
        Case(std::string what, QString sql, QString shown)
            : what(std::move(what)), sql(std::move(sql)), shown(std::move(shown)) {}
        Case(const char* what, const char16_t* sql, const char16_t* shown)
            : Case(what, QString::fromUtf16(sql), QString::fromUtf16(shown)) {}
        std::string what;
        QString sql;
        QString shown;
    };
    std::vector<Case> cases = {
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
    // Every paragraph end closes the isolates before it, in a comment and in a quoted name alike.
    for (const char16_t end : {u'\r', u'\u2029', u'\u0085', u'\u001C', u'\u001D', u'\u001E'}) {
        const QString code = QString::number(end, 16);
        const QChar unit(end);
        cases.emplace_back("paragraph end " + code.toStdString() + " in a comment",
                           QStringLiteral("a /* n\u202E") + unit + QStringLiteral("b */c"),
                           QStringLiteral("a \u2068/* n\u202E\u2069") + unit + QStringLiteral("\u2068b */\u2069c"));
        cases.emplace_back("paragraph end " + code.toStdString() + " in a quoted name",
                           QStringLiteral("\"x\u202E") + unit + QStringLiteral("y\" NOT NULL"),
                           QStringLiteral("\u2068\"x\u202E\u2069") + unit + QStringLiteral("\u2068y\"\u2069 NOT NULL"));
    }
    const QString after = QStringLiteral(" NOT NULL, kept");
    for (const auto& entry : cases) {
        const QString& sql = entry.sql;
        const IsolatedSQL shown = isolatedSQL(sql);
        EXPECT_EQ(shown.text, entry.shown) << entry.what;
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
// marker, bare markers and separators; and, at token positions, a character of every class that
// SQLite's tokenizer tells apart, glued to the tokens around it or not.
class SQLTextGenerator {
public:
    explicit SQLTextGenerator(std::uint32_t seed) : random_(seed) {}

    // UTF-8 bytes, not always well formed, never NUL (SQLite ends its reading there).
    std::string text() {
        std::vector<Piece> pieces;
        const int statements = pick(1, 4);
        for (int i = 0; i < statements; ++i) {
            if (i > 0)
                pieces.push_back({pickOf(separators)});
            statement(pieces);
        }
        // Four texts in five try one character sample at one to three token positions; two in
        // three of them stand right before a token that holds a comment marker, where a token
        // start read otherwise than SQLite reads it would hide what follows.
        sample_.reset();
        std::vector<bool> sampled(pieces.size() + 1, false);
        if (pick(0, 4) > 0) {
            sample_ = drawSample();
            std::vector<std::size_t> beforeMarkers;
            for (std::size_t piece = 0; piece < pieces.size(); ++piece)
                if (pieces[piece].holdsMarker)
                    beforeMarkers.push_back(piece);
            for (int i = pick(1, 3); i > 0; --i) {
                std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(pieces.size())));
                if (!beforeMarkers.empty() && pick(0, 2) > 0)
                    at = beforeMarkers[static_cast<std::size_t>(pick(0, static_cast<int>(beforeMarkers.size()) - 1))];
                sampled[at] = true;
            }
        }
        std::string out;
        for (std::size_t at = 0; at <= pieces.size(); ++at) {
            const std::string before = at > 0 ? pieces[at - 1].text : std::string();
            const std::string after = at < pieces.size() ? pieces[at].text : std::string();
            if (sampled[at])
                out += sampleGap(samples()[*sample_]);
            else if (at > 0 && at < pieces.size())
                out += mayGlue(before, after) && pick(0, 1) == 0 ? "" : " ";
            out += after;
        }
        // Now and then (in a quarter of the texts) a marker or quote lands anywhere, breaking what
        // it meets.
        for (int i = pick(-5, 2); i > 0; --i) {
            const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(out.size())));
            out.insert(at, pickOf(loose));
        }
        return out;
    }

    // Whether the last text holds a character sample.
    bool holdsSample() const { return sample_.has_value(); }

private:
    struct Piece {
        std::string text;
        bool holdsMarker = false;
    };
    struct SampleGroup {
        int weight;
        std::vector<std::string> members;
    };

    // One character of every class SQLite's tokenizer tells apart, in groups drawn by weight.
    static const std::vector<SampleGroup>& sampleGroups() {
        static const std::vector<SampleGroup> groups = [] {
            std::vector<std::string> ascii;
            for (int c = 1; c < 0x80; ++c)
                ascii.emplace_back(1, static_cast<char>(c));
            return std::vector<SampleGroup>{
                {25, ascii},
                // U+FEFF, which SQLite reads as white space where a token starts (a class of its
                // own there), and what else starts with its first byte.
                {15, {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF"}},
                {10, {"\xEF\xBF\xBD", "\xEF\xBC\x9B", "\xEF\xB7\x90", "\xEF\xBB\xBE", "\xEF\xBB", "\xEF"}},
                // White space and line ends beyond ASCII, and the invisible format characters.
                {15,
                 {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE1\xA0\x8E", "\xE2\x80\x8B"}},
                // A character of every other Unicode category: letters, marks, numbers,
                // punctuation, symbols, controls, format, private use, unassigned, beyond the BMP.
                {20,
                 {"\xC3\x89", "\xC3\xA9", "\xC7\x85", "\xCA\xB0", "\xD7\x90", "\xCC\x81", "\xE0\xA4\x83", "\xE2\x83\x9D",
                  "\xD9\xA0", "\xE2\x85\xA0", "\xC2\xB2", "\xE2\x80\xBF", "\xE2\x80\x94", "\xE3\x80\x8C", "\xE3\x80\x8D",
                  "\xE2\x80\x9C", "\xE2\x80\x9D", "\xC2\xB7", "\xC3\x97", "\xE2\x82\xAC", "\xCB\x9C", "\xC2\xA9",
                  "\xC2\x80", "\xE2\x80\xAE", "\xEE\x80\x80", "\xCD\xB8", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}},
                // Malformed UTF-8: stray continuation bytes, overlong forms, surrogates, bytes no
                // sequence holds, sequences cut short.
                {15,
                 {"\x80", "\xBF", "\xBB\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF",
                  "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE", "\xFF", "\xC3", "\xE2\x80", "\xF0\x9F\x98"}},
            };
        }();
        return groups;
    }

    static const std::vector<std::string>& samples() {
        static const std::vector<std::string> all = [] {
            std::vector<std::string> out;
            for (const SampleGroup& group : sampleGroups())
                out.insert(out.end(), group.members.begin(), group.members.end());
            return out;
        }();
        return all;
    }

    // A group by its weight, then one of its members.
    std::size_t drawSample() {
        int weight = pick(1, 100);
        std::size_t index = 0;
        for (const SampleGroup& group : sampleGroups()) {
            if (weight <= group.weight)
                return index + static_cast<std::size_t>(pick(0, static_cast<int>(group.members.size()) - 1));
            weight -= group.weight;
            index += group.members.size();
        }
        return 0;
    }

    // The sample with white space before or after it, or glued to the tokens around it.
    std::string sampleGap(const std::string& sample) {
        static constexpr std::array forms = {" %", " %", " % ", "%", "% "};
        std::string out = pickOf(forms);
        out.replace(out.find('%'), 1, sample);
        return out;
    }

    static bool isNameCharacter(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
    }
    // Two pieces may touch when they would not run into one name.
    static bool mayGlue(const std::string& before, const std::string& after) {
        return before.empty() || after.empty() || !isNameCharacter(before.back()) || !isNameCharacter(after.front());
    }

    static constexpr std::array separators = {";", ";", ";\n", ";;", "; -- c\n", "; /* c */", ";\t"};
    static constexpr std::array loose = {"--", "/*", "*/", "'", "\"", "`", "[", "]", "\n", ";", "(", ")", " ", "$a(", "x'"};
    // Tokens that may hold a comment marker, and some that hold a word that asks.
    static constexpr std::array tokens = {
        "$a(--)", "@a(--)", ":a::b(--)", "#a(--)", "$a(/*)", "$b(*/)", "@x(/*)", "@y(*/)", ":x(/*)", ":y(*/)",
        "$a(')", "$a(\")", "$a(x--y)", "$a( --)", "$a(--", ":a::(--)", "$::a(--)", "?1", "?", ":v", "@v", "$v",
        "'--'", "'/*'", "'*/'", "'it''s'", "'DELETE'", "'a;b'", "\"--\"", "\"/*\"", "\"a\"\"--\"", "[--]", "[/*]",
        "[*/]", "`--`", "`/*`", "x'00'", "x'--'", "X'/*'", "x'", "1", "2.5", "0x1f", "a", "b", "v", "updated_at",
        "'*/'", "$DELETE(--)", "[UPDATE]", "\"DROP\"", "-1", "1/2", "1-2", "1--2", "1/*2*/"};
    // Words, names and punctuation stand apart: each space is a token position.
    static constexpr std::array destructive = {
        "DELETE FROM t", "delete from t where a = {}", "UPDATE t SET v = {}", "update u set v = {} where k = 1",
        "DROP TABLE t", "DROP INDEX ix", "drop table if exists u", "ALTER TABLE t ADD COLUMN z",
        "ALTER TABLE t RENAME TO t2", "REPLACE INTO u ( k ) VALUES ( {} )",
        "INSERT OR REPLACE INTO u ( k , v ) VALUES ( 1 , {} )",
        "INSERT INTO u ( k ) VALUES ( {} ) ON CONFLICT ( k ) DO UPDATE SET v = 2", "WITH c AS ( SELECT {} ) DELETE FROM t",
        "WITH c ( n ) AS ( SELECT 1 ) UPDATE t SET v = ( SELECT n FROM c )"};
    // The statements of a trigger's body end in ";" without ending the text's statement.
    static constexpr std::array harmless = {
        "SELECT {}", "SELECT {} , {}", "SELECT {} FROM t", "SELECT a FROM t WHERE v = {}",
        "INSERT INTO t ( a ) VALUES ( {} )", "SELECT * FROM u WHERE k IN ( {} , {} )", "VALUES ( {} )",
        "SELECT {} AS x FROM u"};
    // Triggers, TEMP or not, on tables and on views, most of them fired by the statement after
    // them, each with a body statement or two ("{b}").
    static constexpr std::array triggers = {
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN {b} ; {b} ; END ; INSERT INTO t ( a ) VALUES ( {} )",
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u WHERE k = {} ; UPDATE u SET v = {} ; END",
        "CREATE TEMP TRIGGER tr BEFORE DELETE ON main . u BEGIN SELECT CASE WHEN {} THEN 1 END ; {b} ; END",
        "create temporary trigger if not exists tr after update on t begin {b} ; end ; update t set b = {}",
        "CREATE TRIGGER tr INSTEAD OF INSERT ON tv BEGIN {b} ; END ; INSERT INTO tv ( a ) VALUES ( {} )",
        "CREATE TEMP VIEW tw ( c ) AS SELECT 1 ; CREATE TEMP TRIGGER tr INSTEAD OF INSERT ON tw BEGIN {b} ; END ; "
        "INSERT INTO tw VALUES ( {} )"};
    // The statements of a trigger's body: deletions and updates, commands of the full-text tables,
    // an INSERT whose table's declaration replaces the row it meets, and harmless ones. Those of
    // triggers on t and tv may read the new row.
    static constexpr std::array bodies = {
        "DELETE FROM u WHERE k = {}", "UPDATE u SET v = {}", "INSERT INTO fc ( fc ) VALUES ( {c} )",
        "INSERT INTO fe ( fe ) SELECT {c}", "INSERT INTO f4 ( f4 ) VALUES ( {c} )", "INSERT INTO r VALUES ( 1 , {} )",
        "INSERT INTO r ( id , v ) SELECT 2 , {}", "INSERT INTO t ( a ) VALUES ( {} )", "SELECT {}",
        "INSERT INTO fc ( rowid , body ) VALUES ( 9 , {} )"};

    // Writes of the command column of the full-text tables (a contentless one, one over a table of
    // its own, an FTS4 one): SQLite's authorizer reports each as an INSERT, and a command spelled
    // without its letters gives the confirmation no word. Some write rows and no command.
    static constexpr std::array commands = {
        "INSERT INTO fc ( fc ) VALUES ( {c} )", "INSERT INTO fe ( fe ) VALUES ( {c} )",
        "INSERT INTO f4 ( f4 ) VALUES ( {c} )", "INSERT INTO fc ( fc , rowid , body ) VALUES ( {c} , 1 , 'apple pear' )",
        "INSERT INTO fc ( fc ) SELECT {c}", "INSERT INTO \"FE\" AS x ( [fe] ) VALUES ( {c} )",
        "WITH c AS ( SELECT {c} AS v ) INSERT INTO fc ( 'fc' ) SELECT v FROM c",
        "INSERT INTO fc ( rowid , body ) VALUES ( 3 , {} )", "INSERT INTO f4 ( body ) VALUES ( {c} )"};
    // Commands, most of them spelled so that no word asks.
    static constexpr std::array commandValues = {
        "char ( 100 , 101 , 108 , 101 , 116 , 101 ) || '-all'", "x'64656c6574652d616c6c'",
        "lower ( 'DEL' || 'ETE-ALL' )", "char ( 100 , 101 , 108 , 101 , 116 , 101 )", "'optimize'", "'rebuild'",
        "'delete-all'", "'integrity-check'", "'merge=1,2'"};

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <typename Array>
    std::string pickOf(const Array& array) {
        return array[static_cast<std::size_t>(pick(0, static_cast<int>(array.size()) - 1))];
    }

    void token(std::vector<Piece>& pieces) {
        std::string text = pickOf(tokens);
        const bool holdsMarker = text.find("--") != std::string::npos || text.find("/*") != std::string::npos
                                 || text.find("*/") != std::string::npos;
        pieces.push_back({std::move(text), holdsMarker});
    }

    void expression(std::vector<Piece>& pieces) {
        token(pieces);
        for (int i = pick(0, 2); i > 0; --i) {
            if (const std::string joiner = pickOf(std::array{"||", "+", "*", "||", "-- c\n||", "/* c */+", "--", "/*", ""}); !joiner.empty())
                pieces.push_back({joiner});
            token(pieces);
        }
    }

    // The words of `shape`, each space a token position, with an expression for each "{}" and a
    // command for each "{c}".
    void words(std::vector<Piece>& pieces, const std::string& shape) {
        for (std::size_t at = 0; at < shape.size();) {
            const std::size_t space = std::min(shape.find(' ', at), shape.size());
            const std::string word = shape.substr(at, space - at);
            if (word == "{}")
                expression(pieces);
            else if (word == "{c}")
                words(pieces, pickOf(commandValues));
            else if (word == "{b}")
                words(pieces, pickOf(bodies));
            else
                pieces.push_back({word});
            at = space + 1;
        }
    }

    void statement(std::vector<Piece>& pieces) {
        const int kind = pick(0, 5);
        words(pieces, kind < 2   ? pickOf(destructive)
                      : kind < 4 ? pickOf(harmless)
                      : kind < 5 ? pickOf(commands)
                                 : pickOf(triggers));
    }

    std::mt19937 random_;
    std::optional<std::size_t> sample_;
};

} // namespace

// Every generated text that SQLite would prepare into a destructive statement asks first, and no
// text changes or removes a row or an index entry unasked. SQLite itself is the oracle, twice: it
// prepares (never runs) each statement on a scratch database, and it runs the text there as the
// executor runs one nobody confirmed, the data compared before and after.
TEST(QuerySafety, EveryTextSQLiteFindsDestructiveAsks) {
    test::DestructiveStatements oracle;
    SQLTextGenerator generator(20261225);
    int destructive = 0;
    int withSample = 0;
    int markerInsideAToken = 0;
    int netAlone = 0;
    int changesUnasked = 0;
    int onlyRunningShows = 0;
    for (int i = 0; i < 20000; ++i) {
        const QString text = test::editorText(generator.text());
        const QByteArray utf8 = text.toUtf8();
        const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        const bool asks = QuerySafety::needsConfirmation(text);
        const bool destructiveToSQLite = oracle.holdsOne(bytes);
        StatementEffects net;
        const test::DestructiveStatements::Run run = oracle.run(net, bytes);
        if (run.changed && !asks) {
            ++changesUnasked;
            ADD_FAILURE() << "changed data unasked: " << escaped(utf8.toStdString());
        }
        // What SQLite's authorizer calls harmless and running it shows to change data: the commands
        // of full-text tables. The generator must reach them.
        if (!destructiveToSQLite && run.held) {
            test::Unguarded none;
            onlyRunningShows += oracle.run(none, bytes).changed ? 1 : 0;
        }
        if (!destructiveToSQLite)
            continue;
        ++destructive;
        withSample += generator.holdsSample();
        for (const SQLToken& token : sqlTokens(utf8)) {
            const QByteArray part = utf8.mid(token.begin, token.size);
            if (token.kind != SQLTokenKind::comment && (part.contains("--") || part.contains("/*"))) {
                ++markerInsideAToken;
                break;
            }
        }
        // The word rule asks, and the executor's own check of each statement beneath it, which
        // reads SQLite's program of the statement, holds the text back too.
        StatementEffects effects;
        const bool held = oracle.heldBy(effects, bytes);
        EXPECT_TRUE(asks) << escaped(utf8.toStdString());
        EXPECT_TRUE(held) << escaped(utf8.toStdString());
        netAlone += !asks && held;
        if (!held)
            break;
    }
    std::printf("%d destructive texts that only the check of each statement holds back\n", netAlone);
    // The generator must reach the cases that matter, or the test proves nothing: markers inside
    // tokens, and character samples in destructive texts.
    EXPECT_GT(destructive, 2000);
    EXPECT_GT(markerInsideAToken, 1000);
    EXPECT_GT(withSample, 2000);
    EXPECT_GT(onlyRunningShows, 400);
    EXPECT_EQ(changesUnasked, 0);
    std::printf("%d destructive texts, %d with a comment marker inside a token, %d with a character sample, "
                "%d that only running them shows to change data\n",
                destructive, markerInsideAToken, withSample, onlyRunningShows);
}

// The tokenizer ends statements where SQLite does: for every generated text whose statements all
// prepare, the tails of SQLite's prepares fall just past the ";" symbols of the tokens (outside
// comments, and past the END of a trigger's body), in UTF-8 and in UTF-16.
TEST(SQLTokens, StatementsEndWhereSQLiteEndsThem) {
    test::DestructiveStatements oracle;
    SQLTextGenerator generator(20270117);
    int prepared = 0;
    int severalStatements = 0;
    int withSample = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string sql = generator.text();
        const auto ends = oracle.statementEnds(sql);
        if (ends) {
            ++prepared;
            severalStatements += ends->size() > 1;
            withSample += generator.holdsSample();
            ASSERT_EQ(test::statementEndsByTokens(QByteArray::fromStdString(sql)), *ends) << escaped(sql);
        }
        // The executor hands SQLite the UTF-8 form of the editor's text: malformed bytes become
        // U+FFFD there.
        const QString text = test::editorText(sql);
        const QByteArray utf8 = text.toUtf8();
        const auto units = utf8.toStdString() == sql
            ? ends
            : oracle.statementEnds(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        if (units)
            ASSERT_EQ(test::statementEndsByTokens(text), test::inUtf16Units(*units, utf8)) << escaped(sql);
    }
    EXPECT_GT(prepared, 1500);
    EXPECT_GT(severalStatements, 600);
    EXPECT_GT(withSample, 600);
    std::printf("%d texts prepared, %d of several statements, %d with a character sample\n", prepared,
                severalStatements, withSample);
}
