/*
 * Pins down the JSON layer from both ends: the exact bytes that CompactJsonWriter and
 * prettySortedJson produce, and what JsonReader accepts, hands back or refuses. Reader tests parse
 * a short text, ask for a member by type, and compare either the value or the full sentence of the
 * JsonError, which errorOf turns into a string. A reader taken from another reader carries the
 * path to its place, so many sentences check the path along with the type. The largest test is a
 * table of literals, built by small helper functions and run through one loop that wraps bare
 * values into a document.
 */
#include "OrvikCore/Foundation/Json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

using namespace orvik;

namespace {

// Runs the call and turns its outcome into a string, so that a test can compare the exact
// sentence. Without a JsonError the result is "(no error)", which makes a missing throw fail with
// a readable difference, and which some tests compare against to show that a call succeeded. An
// exception of another type is not caught here and fails the test.
template <typename F>
QString errorOf(F&& call) {
    try {
        call();
    } catch (const JsonError& error) {
        return error.description();
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(JsonTestCompactWriter, WritesExactBytesOfNestedDocument) {
    // The same calls feed both writers below, so the text and the counted length describe one
    // document.
    const auto write = [](CompactJsonWriter& writer) {
        writer.beginObject();
        writer.key("numbers");
        writer.beginArray();
        writer.integer(std::numeric_limits<std::int64_t>::min());
        writer.integer(std::numeric_limits<std::int64_t>::max());
        // A whole real keeps its ".0". The reader tells literals apart by their spelling, so
        // without it 1.0 would come back as an integer.
        writer.real(1.0);
        writer.real(1e20);
        writer.real(0.1);
        writer.real(-2.5e-7);
        writer.endArray();
        writer.key("a/b");
        writer.beginObject();
        writer.key("s");
        writer.string(QByteArrayView("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f h\xc3\xa9"));
        writer.key("u");
        // UTF-16 input comes out as UTF-8: the surrogate pair of U+1F600 becomes one sequence of
        // four bytes, not two escapes.
        writer.string(QStringView(u"\u00e9\U0001F600/"));
        writer.key("t");
        writer.string(QStringView(u"tab\t\"q\"/\u0001"));
        writer.key("empty");
        // An empty container closes at once, and the member after it still needs its comma:
        // {},"list".
        writer.beginObject();
        writer.endObject();
        writer.key("list");
        writer.beginArray();
        writer.endArray();
        writer.endObject();
        writer.key("flags");
        writer.beginArray();
        writer.boolean(true);
        writer.boolean(false);
        writer.null();
        // An array that follows another element gets a comma before its bracket, but its own first
        // element gets none: null,[0].
        writer.beginArray();
        writer.integer(0);
        writer.endArray();
        writer.endArray();
        writer.endObject();
    };
    CompactJsonWriter writer;
    write(writer);
    // Counting alone gives the length of the same bytes.
    CompactJsonWriter counter(CompactJsonWriter::Output::lengthOnly);
    write(counter);

    // Raw and ordinary literals alternate because a raw string cannot spell bytes such as \x7f as
    // escapes, while an ordinary one would need each backslash and quote of the JSON escaped
    // again.
    const QByteArray expected =
        R"({"numbers":[-9223372036854775808,9223372036854775807,1.0,1e+20,0.1,-2.5e-07],)"
        R"("a\/b":{"s":"q\"b\\s\/\b\f\n\r\t\u0001\u001f)"
        "\x7f h\xc3\xa9"
        R"(","u":")"
        "\xc3\xa9\xf0\x9f\x98\x80"
        R"(\/","t":"tab\t\"q\"\/\u0001","empty":{},"list":[]},"flags":[true,false,null,[0]]})";
    EXPECT_EQ(writer.bytes(), expected);
    EXPECT_EQ(counter.size(), expected.size());
    // The counting writer keeps no text, so bytes() is empty although size() reports the full
    // length.
    EXPECT_TRUE(counter.bytes().isEmpty());
    EXPECT_EQ(writer.take(), expected);
    // take() hands the text over and leaves the writer empty.
    EXPECT_TRUE(writer.bytes().isEmpty());

    // A writer reused after take() starts a fresh document: no stray comma.
    writer.beginArray();
    writer.integer(1);
    writer.endArray();
    EXPECT_EQ(writer.take(), QByteArray("[1]"));
}

TEST(JsonTestCompactWriter, RefusesNonFiniteRealsWithoutWriting) {
    // JSON has no spelling for infinity or NaN, so writing one would make the whole document
    // unreadable.
    for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        CompactJsonWriter writer;
        writer.beginArray();
        writer.integer(1);
        EXPECT_EQ(errorOf([&] { writer.real(value); }), QStringLiteral("Cannot encode a non-finite real number."));
        // Nothing of the refused value may reach the output, its separator included: the text
        // stays "[1" and does not become "[1,".
        EXPECT_EQ(writer.bytes(), QByteArray("[1"));
    }
    // what() gives the sentence as UTF-8, so the é arrives as the bytes C3 A9.
    EXPECT_STREQ(JsonError(QStringLiteral("Caf\u00e9.")).what(), "Caf\xc3\xa9.");
}

TEST(JsonTestPretty, SortsKeysByUtf8BytesWithTwoSpaceIndentation) {
    QJsonObject inner;
    inner.insert(QStringLiteral("\uFF61"), 1);             // UTF-8 EF BD A1
    inner.insert(QStringLiteral("\U0001F600"), 2);         // UTF-8 F0 ..., but a lower UTF-16 surrogate
    inner.insert(QStringLiteral("e"), QJsonObject());
    inner.insert(QStringLiteral("d"), QJsonArray());
    QJsonObject root;
    // A default QJsonValue is null, not undefined, so the list really holds a null as its fifth
    // element.
    root.insert(QStringLiteral("b"), QJsonArray{1.5, 3, 1e20, true, QJsonValue(), QStringLiteral("x/y\n")});
    root.insert(QStringLiteral("a"), inner);
    // std::int64_t can be long, which is a different type from qint64 and fits several QJsonValue
    // constructors equally well; the cast picks the 64-bit one.
    root.insert(QStringLiteral("Z"), static_cast<qint64>(std::numeric_limits<std::int64_t>::min()));
    root.insert(QStringLiteral("\u00e9"), QStringLiteral("\u00e9"));

    // The outer keys sort as Z (5A), a (61), b (62) and é (C3), so capitals come before small
    // letters. Of the inner keys, EF precedes F0; by UTF-16 units D83D would precede FF61 and the
    // last two would change places. Empty containers stay on one line, and slashes are escaped as
    // in the compact form.
    const QByteArray expected = "{\n"
                                "  \"Z\" : -9223372036854775808,\n"
                                "  \"a\" : {\n"
                                "    \"d\" : [],\n"
                                "    \"e\" : {},\n"
                                "    \"\xef\xbd\xa1\" : 1,\n"
                                "    \"\xf0\x9f\x98\x80\" : 2\n"
                                "  },\n"
                                "  \"b\" : [\n"
                                "    1.5,\n"
                                "    3,\n"
                                "    1e+20,\n"
                                "    true,\n"
                                "    null,\n"
                                "    \"x\\/y\\n\"\n"
                                "  ],\n"
                                "  \"\xc3\xa9\" : \"\xc3\xa9\"\n"
                                "}";
    EXPECT_EQ(prettySortedJson(root), expected);
    EXPECT_EQ(prettySortedJson(QJsonObject()), QByteArray("{}"));
}

TEST(JsonTestReader, ParseRefusesInvalidTextAndNonObjects) {
    // Each text fails for its own reason: nothing at all, an unclosed object, a trailing comma, an
    // array and a string at the top, which are JSON but not objects, and a number with a leading
    // zero.
    for (const char* text : {"", "{", "{\"a\":1,}", "[1]", "\"text\"", "{\"a\":01}"})
        EXPECT_THROW(JsonReader::parse(QByteArrayView(text)), JsonError) << text;
    EXPECT_NO_THROW(JsonReader::parse(QByteArrayView(" {} ")));
}

TEST(JsonTestReader, TypedMembersFailNamingTheKeyPath) {
    const JsonReader reader = JsonReader::parse(QByteArrayView(
        R"({"s":"x","i":7,"f":1.5,"b":true,"o":{"inner":{"deep":"no"}},"a":[1],"n":null,"extra":{}})"));

    EXPECT_EQ(reader.string(u"s"), QStringLiteral("x"));
    EXPECT_EQ(reader.integer(u"i"), 7);
    // An integer literal also answers number(), so 7 reads as 7.0. The reverse does not hold:
    // integer() refuses the 1.5 of "f" in the table below.
    EXPECT_EQ(reader.number(u"i"), 7.0);
    EXPECT_EQ(reader.number(u"f"), 1.5);
    EXPECT_TRUE(reader.boolean(u"b"));
    EXPECT_EQ(reader.array(u"a"), QJsonArray{1});

    struct Case {
        std::function<void()> call;
        // U+2068 and U+2069 are Unicode's isolate marks. They keep a key in a right-to-left script
        // from reordering the words of the sentence around it, and they belong to the exact text
        // compared here.
        const char16_t* message;
    };
    // The lambdas hold the reader by reference. Two sentences keep two failures apart: "s" is no
    // number at all and gives "Expected an integer", while 1.5 is a number without a matching
    // 64-bit integer and gives the "fits in 64 bits" form. A missing key has a sentence of its
    // own. Optional getters forgive absence but not a wrong type, so optionalString on the 7 of
    // "i" still throws.
    const Case cases[] = {
        {[&] { reader.string(u"i"); }, u"Expected a string at \"\u2068i\u2069\"."},
        {[&] { reader.integer(u"s"); }, u"Expected an integer at \"\u2068s\u2069\"."},
        {[&] { reader.integer(u"f"); }, u"Expected an integer that fits in 64 bits at \"\u2068f\u2069\"."},
        {[&] { reader.number(u"b"); }, u"Expected a number at \"\u2068b\u2069\"."},
        {[&] { reader.boolean(u"i"); }, u"Expected a Boolean value at \"\u2068i\u2069\"."},
        {[&] { reader.array(u"o"); }, u"Expected an array at \"\u2068o\u2069\"."},
        {[&] { reader.objectMember(u"a"); }, u"Expected an object at \"\u2068a\u2069\"."},
        {[&] { reader.objectMember(u"o").objectMember(u"inner").integer(u"deep"); },
         u"Expected an integer at \"\u2068o.inner.deep\u2069\"."},
        {[&] { reader.objectMember(u"o").string(u"missing"); }, u"Missing the key \"\u2068o.missing\u2069\"."},
        {[&] { reader.string(u"n"); }, u"Expected a string at \"\u2068n\u2069\"."}, // null is not a value here
        {[&] { reader.optionalString(u"i"); }, u"Expected a string at \"\u2068i\u2069\"."},
        {[&] { reader.optionalInteger(u"f"); }, u"Expected an integer that fits in 64 bits at \"\u2068f\u2069\"."},
        {[&] { JsonReader::integerValue(QJsonValue(QStringLiteral("1")), QStringLiteral("rows.3")); },
         u"Expected an integer at \"\u2068rows.3\u2069\"."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.call), QString::fromUtf16(c.message));
}

TEST(JsonTestReader, ElementsAndCellsNameTheirPlaceInBothKindsOfReader) {
    const JsonReader document = JsonReader::parse(QByteArrayView(
        R"({"t":{"good":[[{"v":"caf\u00e9"}],[{"v":1}]],"rows":[[{}],[2]],"list":[{"x":1},3],"one":[{"x":1}],"names":["a",4],"n":null}})"));
    // The same object read straight from the parsed text and from the Qt object it converts to.
    const JsonReader readers[] = {document.objectMember(u"t"),
                                  JsonReader(document.object().value(u"t").toObject(), QStringLiteral("t"))};
    for (const JsonReader& reader : readers) {
        // objectRows reads a list of lists of objects. Here it is two rows with one cell each, so
        // good[1][0] is the cell whose "v" is the number 1.
        const std::vector<std::vector<JsonReader>> good = reader.objectRows(u"good");
        ASSERT_EQ(good.size(), 2u);
        // The text spells é as an escape; optionalUtf8 returns the decoded character as its UTF-8
        // bytes C3 A9.
        EXPECT_EQ(good[0][0].optionalUtf8(u"v"), std::optional<QByteArray>("caf\xc3\xa9"));
        EXPECT_EQ(errorOf([&] { good[1][0].string(u"v"); }), QStringLiteral("Expected a string at \"\u2068t.good[1][0].v\u2069\"."));
        // The call itself throws, before any cell is used: the first row [{}] is fine, but the 2
        // in the second row is no object, and the path names that cell.
        EXPECT_EQ(errorOf([&] { reader.objectRows(u"rows"); }), QStringLiteral("Expected an object at \"\u2068t.rows[1][0]\u2069\"."));
        EXPECT_EQ(errorOf([&] { reader.objects(u"list"); }), QStringLiteral("Expected an object at \"\u2068t.list[1]\u2069\"."));
        // Here the list is good and the failure comes from the element's own reader, which must
        // remember its index for the path.
        EXPECT_EQ(errorOf([&] { reader.objects(u"one").front().string(u"x"); }),
                  QStringLiteral("Expected a string at \"\u2068t.one[0].x\u2069\"."));
        EXPECT_EQ(errorOf([&] { reader.strings(u"names"); }), QStringLiteral("Expected a string at \"\u2068t.names[1]\u2069\"."));
        EXPECT_EQ(errorOf([&] { reader.strings(u"n"); }), QStringLiteral("Expected an array at \"\u2068t.n\u2069\"."));
        // has() asks whether the key exists, contains() whether it holds something other than
        // null. value() keeps the two cases apart, as null for "n" and undefined for "gone".
        EXPECT_TRUE(reader.has(u"n"));
        EXPECT_FALSE(reader.contains(u"n"));
        EXPECT_TRUE(reader.value(u"n").isNull());
        EXPECT_TRUE(reader.value(u"gone").isUndefined());
        // The members are good, rows, list, one, names and n; the null one counts too.
        EXPECT_EQ(reader.size(), 6);
    }
}

TEST(JsonTestReader, FindsKeysOfEveryScriptInParsedText) {
    // The text spells é and the emoji as escapes, the emoji as a surrogate pair, while the lookups
    // below use the characters themselves. Keys therefore have to be compared by what they decode
    // to, not by their spelling.
    const JsonReader reader = JsonReader::parse(QByteArrayView(R"({"caf\u00e9":1,"cafe":2,"\ud83d\ude00":3,"ca":4})"));
    EXPECT_EQ(reader.integer(u"caf\u00e9"), 1);
    EXPECT_EQ(reader.integer(u"cafe"), 2);
    EXPECT_EQ(reader.integer(u"\U0001F600"), 3);
    EXPECT_EQ(reader.integer(u"ca"), 4);
    // "caf" is the beginning of two stored keys and "cafés" goes on after one, so a comparison
    // that stopped at the shorter length would find both.
    EXPECT_FALSE(reader.has(u"caf"));
    EXPECT_FALSE(reader.has(u"caf\u00e9s"));
}

TEST(JsonTestReader, KeysInSentencesAreShortAndEscaped) {
    // A key is outside text: its line breaks, direction overrides and length stay out of the sentence.
    struct Case {
        QString key;
        QString path; // as the sentence quotes it, inside its quotes and its isolate
    };
    const Case cases[] = {
        {QStringLiteral("a\nb\r\tc"), QStringLiteral(R"(m.a\nb\r\tc)")},
        {QStringLiteral(R"(say "hi" \ bye)"), QStringLiteral(R"(m.say \"hi\" \\ bye)")},
        {QStringLiteral("\u202Eevil\u2066\u200F\u2028\u0085") + QChar(0) + QChar(0x7f),
         QStringLiteral(R"(m.\u202eevil\u2066\u200f\u2028\u0085\u0000\u007f)")},
        {QStringLiteral("caf\u00E9 \U0001F600"), QStringLiteral("m.caf\u00E9 \U0001F600")},
        {QString(400'000, u'k'), QStringLiteral("m.") + QString(62, u'k') + QStringLiteral("\u2026")},
    };
    for (const Case& c : cases) {
        QJsonObject inner;
        // The number 5 makes string() fail for each key, and it is the failure that quotes the
        // path.
        inner.insert(c.key, 5);
        QJsonObject outer;
        outer.insert(QStringLiteral("m"), inner);
        const JsonReader reader(outer);
        EXPECT_EQ(errorOf([&] { reader.objectMember(u"m").string(c.key); }),
                  QStringLiteral("Expected a string at \"\u2068") + c.path + QStringLiteral("\u2069\"."));
    }
}

TEST(JsonTestReader, AbsentAndNullOptionalMembersReadAsAbsent) {
    const JsonReader reader = JsonReader::parse(QByteArrayView(R"({"n":null,"o":{"k":false}})"));
    // One key holds null and the other does not exist; each optional getter must treat the two
    // alike.
    for (const char16_t* key : {u"n", u"gone"}) {
        const QStringView k(key);
        EXPECT_FALSE(reader.contains(k));
        EXPECT_FALSE(reader.optionalString(k));
        EXPECT_FALSE(reader.optionalInteger(k));
        EXPECT_FALSE(reader.optionalNumber(k));
        EXPECT_FALSE(reader.optionalBoolean(k));
        EXPECT_FALSE(reader.optionalObject(k));
        EXPECT_FALSE(reader.optionalArray(k));
    }
    // The next lines look into this optional, so the test stops here if it is empty.
    ASSERT_TRUE(reader.optionalObject(u"o"));
    // A stored false is a value, not an absence: the optional has to hold false instead of being
    // empty.
    EXPECT_EQ(reader.optionalObject(u"o")->optionalBoolean(u"k"), std::optional<bool>(false));
    EXPECT_EQ(errorOf([&] { reader.optionalObject(u"o")->string(u"k"); }), QStringLiteral("Expected a string at \"\u2068o.k\u2069\"."));
}

TEST(JsonTestReader, IntegersAreExactIn64Bits) {
    struct Case {
        const char* literal;
        // nullopt marks a literal that integer() must refuse although it is a valid number.
        std::optional<std::int64_t> expected;
    };
    // The rows stand on both sides of the limits: 2^63 - 1 is accepted and 2^63 refused.
    // 9007199254740993 is 2^53 + 1; a reader that went through double would return
    // 9007199254740992 instead.
    const Case cases[] = {
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9007199254740993", 9007199254740993}, // not representable as a double
        {"-0", 0},
        {"1.5", std::nullopt},
        {"-0.25", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e30", std::nullopt},
        // Real literals stay real even when their value is whole.
        {"1e3", std::nullopt},
        {"2.0", std::nullopt},
    };
    for (const Case& c : cases) {
        const JsonReader reader = JsonReader::parse(QByteArray("{\"v\":") + c.literal + "}");
        if (c.expected) {
            EXPECT_EQ(reader.integer(u"v"), *c.expected) << c.literal;
        } else {
            EXPECT_THROW(reader.integer(u"v"), JsonError) << c.literal;
            // Refusing the integer must not spoil the number: parse() accepts the text and
            // number() still reads it.
            EXPECT_NO_THROW(reader.number(u"v")) << c.literal;
        }
    }

    // Just below the minimum, the real value rounds to -2^63; it is never handed back as the minimum.
    for (const char* literal : {"-9223372036854775809", "-9223372036854776000"}) {
        const JsonReader reader = JsonReader::parse(QByteArray("{\"a\":") + literal + "}");
        EXPECT_EQ(errorOf([&] { reader.integer(u"a"); }), QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068a\u2069\"."));
        // Just below -2^63 neighbouring doubles are 2048 apart. The two literals lie only 1 and
        // 192 below it, so both round to -2^63 itself, and the double alone cannot show that the
        // text was out of range.
        EXPECT_EQ(reader.number(u"a"), -9223372036854775808.0);
        // The refusal has to hold for a value taken out through the Qt object too. integerValue
        // has no reader to ask for a path, so the caller passes one.
        EXPECT_EQ(errorOf([&] { JsonReader::integerValue(reader.object().value(u"a"), QStringLiteral("a")); }),
                  QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068a\u2069\"."));
    }
    // An exponent's sign is not a number of its own, and strings are not numbers.
    EXPECT_NO_THROW(JsonReader::parse(QByteArrayView(R"({"a":0e-9223372036854775809,"b":"-9223372036854775809"})")));
}

namespace {

// What must become of a literal: the document is refused, merely parses, or parses and gives back
// an integer, a real or a text. For Parsed, the absence of an exception is the whole check.
enum class Reading { Refused, Parsed, Integer, Real, Text };

// One row of the table below. The members after reading have defaults, so refused() and parsed()
// fill only the first three.
struct LiteralCase {
    const char* name;
    QByteArray text; // a whole document when it starts with '{', ' ' or a byte-order mark, else the value of `key`
    Reading reading;
    std::int64_t integer = 0;
    double real = 0;
    QString string = {};
    // The member to read back. It differs from "v" only where a case brings its own document with
    // another key.
    QString key = QStringLiteral("v");
};

LiteralCase refused(const char* name, QByteArray text) { return {name, std::move(text), Reading::Refused}; }
LiteralCase parsed(const char* name, QByteArray text) { return {name, std::move(text), Reading::Parsed}; }
// The value is stored as a double too, because number() must answer for integer literals. The cast
// may round: 9223372036854775807 becomes 2^63, and that is what number() has to return.
LiteralCase integer(const char* name, QByteArray text, std::int64_t value) {
    return {name, std::move(text), Reading::Integer, value, static_cast<double>(value)};
}
// The integer stays 0 and is not compared, since integer() must throw for a Real case.
LiteralCase real(const char* name, QByteArray text, double value) {
    return {name, std::move(text), Reading::Real, 0, value};
}
LiteralCase text(const char* name, QByteArray text, QString value, QString key = QStringLiteral("v")) {
    return {name, std::move(text), Reading::Text, 0, 0, std::move(value), std::move(key)};
}

// An object whose member "v" holds arrays nested so that the document is `depth` levels deep.
QByteArray nestedArrays(int depth, QByteArrayView innermost = {}) {
    // The object is the first level, so depth - 1 brackets follow: a depth of 1024 means 1023
    // arrays inside one object. An object passed as innermost adds a level of its own, so the
    // depth of 1000 used with one below makes 1001, still within the accepted nesting, and the
    // duplicate key is what gets it refused.
    return "{\"v\":" + QByteArray(depth - 1, '[') + innermost.toByteArray() + QByteArray(depth - 1, ']') + '}';
}

// An object with the members "k0" … "k<count - 1>", then `more`.
QByteArray manyKeys(int count, QByteArrayView more = {}) {
    // Each member ends with a comma and the closing "v":0 has none, so manyKeys(2) gives
    // {"k0":0,"k1":1,"v":0}. Text passed as more must end with a comma itself.
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ',';
    return text + more.toByteArray() + "\"v\":0}";
}

} // namespace

// Every literal is read as it is written: an integer only from an integer literal within 64
// bits, a real literal never as an integer, and text that is not strict JSON not at all.
TEST(JsonTestReader, ReadsEachLiteralAsWritten) {
    // One more than the largest std::int64_t. Negated, it is the double nearest to
    // -9223372036854775809, which the JustBelowMin row expects.
    const double twoTo63 = 9223372036854775808.0;
    const LiteralCase cases[] = {
        integer("Zero", "0", 0),
        integer("NegativeZeroInteger", "-0", 0),
        integer("Max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()),
        integer("Min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()),
        integer("NotADouble", "9007199254740993", 9007199254740993),
        integer("NegativeNotADouble", "-9007199254740993", -9007199254740993),
        real("Fraction", "1.5", 1.5),
        real("WholeReal", "2.0", 2.0),
        real("NegativeZeroReal", "-0.0", 0.0),
        real("RoundsToWhole", "1.0000000000000001", 1.0),
        real("WholeBeyondDoublePrecision", "9007199254740993.0", 9007199254740992.0),
        real("LargeWholeKeptAsDouble", "-100000000000000002.0", -1e17),
        real("Exponent", "1e3", 1000.0),
        real("UpperCaseSignedExponent", "1E+2", 100.0),
        real("NegativeExponent", "25e-1", 2.5),
        real("Underflow", "1e-400", 0.0),
        real("JustAboveMax", "9223372036854775808", twoTo63),
        real("Unsigned64Max", "18446744073709551615", 18446744073709551616.0),
        real("Beyond64Bits", "18446744073709551616", 18446744073709551616.0),
        real("FarBeyond64Bits", "100000000000000000000", 1e20),
        real("JustBelowMin", "-9223372036854775809", -twoTo63),
        real("FarBelowMin", "-100000000000000000000", -1e20),
        refused("Overflow", "1e400"),
        refused("LeadingDot", ".5"),
        refused("LeadingZero", "01"),
        refused("NegativeLeadingZero", "-01"),
        refused("TrailingDot", "1."),
        refused("PlusSign", "+1"),
        refused("BareMinus", "-"),
        refused("Hexadecimal", "0x10"),
        refused("NotANumber", "NaN"),
        refused("Infinity", "Infinity"),
        refused("RawControlCharacter", "\"a\x01z\""),
        refused("RawUnitSeparator", "\"\x1f\""),
        refused("RawTab", "\"a\tb\""),
        refused("RawLineFeed", "\"a\nb\""),
        refused("RawNulInString", QByteArray("\"a\0b\"", 5)),
        refused("InvalidUtf8", "\"\xff\""),
        refused("LoneSurrogateEscape", "\"\\ud800\""),
        parsed("EscapedControlCharacters", "\"\\u0001\\u001f\\u0000\""),
        refused("DuplicateAtTop", R"({"a":1,"b":2,"a":1})"),
        refused("DuplicateNullAtTop", R"({"a":null,"a":null})"),
        refused("DuplicateSpelledWithEscape", R"({"a":1,"\u0061":2})"),
        refused("DuplicateOutsideAscii", "{\"\xc3\xa9\":1,\"\\u00e9\":2}"),
        refused("DuplicateInLargeObject", manyKeys(40, R"("k7":null,)")),
        integer("LargeObject", manyKeys(40), 0),
        refused("DuplicateInNestedObject", R"({"o":{"k":{},"k":[]}})"),
        refused("DuplicateInsideArray", R"({"l":[1,{"x":{"d":0,"e":0,"d":0}}]})"),
        refused("DuplicateDeepDown", nestedArrays(1000, R"({"d":true,"d":false})")),
        parsed("SameKeyInSiblings", R"({"a":{"k":1},"b":{"k":1},"l":[{"k":1},{"k":2}]})"),
        refused("ByteOrderMark", "\xef\xbb\xbf{}"),
        refused("ByteOrderMarkAfterSpace", " \xef\xbb\xbf{}"),
        text("ByteOrderMarkInsideString", "\"\xef\xbb\xbf\xef\xbb\xbfx\xef\xbb\xbf\"", u"\uFEFF\uFEFFx\uFEFF"_qs),
        text("ByteOrderMarkStartingAKey", "{\"\xef\xbb\xbfv\":\"a\",\"v\":\"b\"}", u"a"_qs, u"\uFEFFv"_qs),
        refused("TrailingGarbage", "{} x"),
        refused("SecondDocument", "{}{}"),
        refused("TrailingNul", QByteArray("{}\0", 3)),
        refused("TrailingComma", R"({"a":1,})"),
        parsed("SurroundingWhitespace", " \t\r\n{} \t\r\n"),
        parsed("DeepestNesting", nestedArrays(1024)),
        refused("TooDeep", nestedArrays(1025)),
    };
    for (const LiteralCase& c : cases) {
        // The cases share the same assertions, so the name in the trace is what tells which one
        // failed.
        SCOPED_TRACE(c.name);
        // A bare value is wrapped, so 1.5 becomes {"v":1.5}. Text that starts with a space or a
        // byte-order mark must stay as it is: wrapped, the mark would stand where a value belongs,
        // and the case would no longer show that a leading mark is refused.
        const bool whole = c.text.startsWith('{') || c.text.startsWith('\xef') || c.text.startsWith(' ');
        const QByteArray text = whole ? c.text : "{\"v\":" + c.text + '}';
        if (c.reading == Reading::Refused) {
            // The refusal has to come from parse() itself, not from a getter called later.
            EXPECT_THROW(JsonReader::parse(text), JsonError);
            continue;
        }
        // The reader is made inside an assertion but used after it, so it lives in an optional
        // outside. If parse() throws, the optional stays empty and the loop goes on to the next
        // case.
        std::optional<JsonReader> reader;
        EXPECT_NO_THROW(reader.emplace(JsonReader::parse(text)));
        if (!reader)
            continue;
        if (c.reading == Reading::Integer) {
            // errorOf keeps a JsonError from ending the whole loop: it turns the exception into a
            // message for this case alone.
            EXPECT_EQ(errorOf([&] { EXPECT_EQ(reader->integer(c.key), c.integer); }), QStringLiteral("(no error)"));
            EXPECT_EQ(reader->number(c.key), c.real);
        } else if (c.reading == Reading::Real) {
            // The expected sentence names "v", so a Real case has to keep the default key.
            EXPECT_EQ(errorOf([&] { reader->integer(c.key); }),
                      QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068v\u2069\"."));
            EXPECT_EQ(errorOf([&] { reader->optionalInteger(c.key); }),
                      QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068v\u2069\"."));
            // -0.0 and 0.0 compare equal, which is why the NegativeZeroReal row can expect 0.0.
            EXPECT_EQ(reader->number(c.key), c.real);
        } else if (c.reading == Reading::Text) {
            EXPECT_EQ(errorOf([&] { EXPECT_EQ(reader->string(c.key), c.string); }), QStringLiteral("(no error)"));
        }
    }
}

// Nested readers keep telling real literals from integer ones; values handed out as Qt values
// keep their numbers.
TEST(JsonTestReader, NestedObjectsKeepTheKindOfTheirLiterals) {
    // The names "i" and "r" return on three levels with different values, so a reader that looked
    // at the wrong level would fail on the value as well as on the path.
    const JsonReader reader = JsonReader::parse(QByteArrayView(
        R"({"o":{"i":3,"r":3.0,"deep":{"r":1e2,"i":-7}},"l":[2.5,4],"r":5.0,"i":5})"));
    const JsonReader inner = reader.objectMember(u"o");
    EXPECT_EQ(inner.integer(u"i"), 3);
    EXPECT_EQ(inner.number(u"r"), 3.0);
    // 3.0 equals the 3 beside it, yet it is refused: the nested reader still knows that it was
    // written with a fraction.
    EXPECT_EQ(errorOf([&] { inner.integer(u"r"); }), QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068o.r\u2069\"."));
    ASSERT_TRUE(inner.optionalObject(u"deep"));
    const JsonReader deep = *inner.optionalObject(u"deep");
    EXPECT_EQ(deep.integer(u"i"), -7);
    // 1e2 is the whole number 100 but written with an exponent, so it is a real. The path has
    // gained one name for each reader on the way.
    EXPECT_EQ(errorOf([&] { deep.integer(u"r"); }), QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068o.deep.r\u2069\"."));
    EXPECT_EQ(reader.integer(u"i"), 5);
    EXPECT_EQ(errorOf([&] { reader.integer(u"r"); }), QStringLiteral("Expected an integer that fits in 64 bits at \"\u2068r\u2069\"."));
    EXPECT_EQ(reader.array(u"l"), (QJsonArray{2.5, 4}));
    EXPECT_EQ(reader.object().value(u"o").toObject().value(u"r").toDouble(), 3.0);
}
