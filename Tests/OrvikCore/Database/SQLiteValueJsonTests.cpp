/*
 * Pins the JSON form of SQLiteValue in both directions. Values are encoded with toJson or
 * writeJson and compared byte for byte, then the text goes through Qt's JSON parser and into
 * fromJson, where either the rebuilt value or the error text is checked. The tables share two
 * helpers: one parses, and the other turns a JsonError into its description so that messages can
 * be compared as strings. The non-finite mode is passed to encoding and decoding alike, since it
 * decides whether infinities and NaN have a JSON form.
 */
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvik;

namespace {

using NonFinite = SQLiteValue::NonFiniteReals;

// A parse error is recorded as a test failure but does not stop the function.
// QJsonDocument::object() then gives an empty object, as it also does for a document whose top
// level is an array, so only object texts can be tested through this helper.
QJsonValue parsed(QByteArrayView json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.toByteArray().constData();
    return document.object();
}

// Returns a marker text when decoding succeeds, so a case that should have failed shows up as a
// plain string mismatch. Only JsonError is caught; an exception of another type would leave the
// helper and fail the test.
QString decodeError(QByteArrayView json, NonFinite nonFinite = NonFinite::Refuse) {
    try {
        SQLiteValue::fromJson(parsed(json), nonFinite);
    } catch (const JsonError& error) {
        return error.description();
    }
    return QStringLiteral("(decoded)");
}

QByteArray allBytes() {
    QByteArray bytes;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

} // namespace

TEST(SQLiteValueJson, EveryCaseHasItsExactCodingAndReadsBack) {
    struct Case {
        SQLiteValue value;
        QByteArray json;
    };
    // The integer limits show that 64-bit values must not pass through a double, which cannot hold
    // 9223372036854775807 exactly. Whole reals keep their ".0", and slashes are escaped as "\/",
    // in Base64 too, which is why the all-bytes row applies the same replacement to its expected
    // text. The two-byte blob needs an explicit length because it starts with a NUL: 00 FF gives
    // the 6-bit groups 0, 15 and 60, hence "AP8=".
    const Case cases[] = {
        {SQLiteValue::null(), R"({"null":{}})"},
        {SQLiteValue::integer(0), R"({"integer":{"_0":0}})"},
        {SQLiteValue::integer(std::numeric_limits<std::int64_t>::max()), R"({"integer":{"_0":9223372036854775807}})"},
        {SQLiteValue::integer(std::numeric_limits<std::int64_t>::min()), R"({"integer":{"_0":-9223372036854775808}})"},
        {SQLiteValue::real(1.0), R"({"real":{"_0":1.0}})"},
        {SQLiteValue::real(-0.1), R"({"real":{"_0":-0.1}})"},
        {SQLiteValue::real(1e20), R"({"real":{"_0":1e+20}})"},
        {SQLiteValue::real(5e-324), R"({"real":{"_0":5e-324}})"},
        {SQLiteValue::real(std::numeric_limits<double>::max()), R"({"real":{"_0":1.7976931348623157e+308}})"},
        {SQLiteValue::text(""), R"({"text":{"_0":""}})"},
        {SQLiteValue::text("a/b \"q\" \\ \t\n\x01"), R"({"text":{"_0":"a\/b \"q\" \\ \t\n\u0001"}})"},
        {SQLiteValue::text("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"), "{\"text\":{\"_0\":\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\"}}"},
        {SQLiteValue::blob(QByteArray()), R"({"blob":{"_0":""}})"},
        {SQLiteValue::blob(QByteArray("\x00\xff", 2)), R"({"blob":{"_0":"AP8="}})"},
        {SQLiteValue::blob(allBytes()), "{\"blob\":{\"_0\":\"" + allBytes().toBase64().replace("/", "\\/") + "\"}}"},
        {SQLiteValue::largeText(70000), R"({"largeText":{"_0":70000}})"},
        {SQLiteValue::largeBlob(std::numeric_limits<std::int64_t>::max()),
         R"({"largeBlob":{"_0":9223372036854775807}})"},
    };
    for (const Case& c : cases) {
        // These values are all finite, so both modes must give identical bytes and read back the
        // same.
        for (NonFinite nonFinite : {NonFinite::Refuse, NonFinite::AsStrings}) {
            const QByteArray json = c.value.toJson(nonFinite);
            EXPECT_EQ(json, c.json);
            const SQLiteValue back = SQLiteValue::fromJson(parsed(json), nonFinite);
            // The kind is checked separately so that a failure tells a wrong case apart from a
            // wrong payload.
            EXPECT_EQ(back.kind(), c.value.kind()) << json.constData();
            EXPECT_TRUE(back == c.value) << json.constData();
        }
    }

    // writeJson appends to a document in progress.
    CompactJsonWriter writer;
    // No separator is written by hand here, so the comma between the two objects has to come out
    // of the writer and writeJson calls themselves.
    writer.beginArray();
    SQLiteValue::integer(1).writeJson(writer);
    SQLiteValue::null().writeJson(writer);
    writer.endArray();
    EXPECT_EQ(writer.take(), QByteArray(R"([{"integer":{"_0":1}},{"null":{}}])"));
}

// Text holds the bytes SQLite stored, which need not be UTF-8; JSON output is always valid UTF-8,
// with each invalid sequence written as U+FFFD.
TEST(SQLiteValueJson, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // The literal is split because "\xffb" would be read as one hex escape. The four bytes are
    // 'a', FF, 'b' and C3: FF can't occur in UTF-8, and C3 opens a two-byte sequence that the end
    // of the text cuts off. Each becomes EF BF BD.
    const SQLiteValue value = SQLiteValue::text(QByteArray("a\xff" "b\xc3", 4));
    const QByteArray json = value.toJson();
    EXPECT_EQ(json, QByteArray("{\"text\":{\"_0\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}}"));
    // The round trip is lossy here: what comes back is text holding U+FFFD, not the original
    // bytes.
    EXPECT_TRUE(SQLiteValue::fromJson(parsed(json)) == SQLiteValue::text(u"a\uFFFDb\uFFFD"));
}

TEST(SQLiteValueJson, NonFiniteRealsAsStringsOrRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        QByteArray json;
    };
    const Case cases[] = {
        {inf, R"({"real":{"_0":"Infinity"}})"},
        {-inf, R"({"real":{"_0":"-Infinity"}})"},
        {std::numeric_limits<double>::quiet_NaN(), R"({"real":{"_0":"NaN"}})"},
    };
    for (const Case& c : cases) {
        const SQLiteValue value = SQLiteValue::real(c.value);
        EXPECT_EQ(value.toJson(NonFinite::AsStrings), c.json);
        const SQLiteValue back = SQLiteValue::fromJson(parsed(c.json), NonFinite::AsStrings);
        // An assertion rather than an expectation, so realValue() is not called on a value of
        // another kind.
        ASSERT_EQ(back.kind(), SQLiteValue::Kind::Real);
        // NaN compares unequal to itself, so it needs isnan instead of an equality check.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(back.realValue()));
        else
            EXPECT_EQ(back.realValue(), c.value);

        // A fresh writer for each case, so its bytes afterwards show what the refused call left
        // behind.
        CompactJsonWriter writer;
        try {
            value.writeJson(writer, NonFinite::Refuse);
            ADD_FAILURE() << "a non-finite real was written";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.description(), QStringLiteral("Cannot encode a non-finite real number."));
        }
        // The refusal has to come before any output. Were the opening {"real":{"_0": already
        // written when the exception is thrown, a document in progress would be left broken.
        EXPECT_TRUE(writer.bytes().isEmpty());
        // In Refuse mode the strings get no special treatment and fail like any other string in a
        // number's place. U+2068 and U+2069 are the Unicode isolate marks that surround the key
        // path in the message.
        EXPECT_EQ(decodeError(c.json, NonFinite::Refuse), QStringLiteral("Expected a number at \"\u2068real._0\u2069\"."));
    }
    // Only the exact spellings "Infinity", "-Infinity" and "NaN" are accepted. Other spellings
    // fail, and so does a quoted ordinary number such as "1.5", even in AsStrings mode.
    for (const char* word : {"infinity", "Inf", "nan", "1.5"})
        EXPECT_EQ(decodeError(QByteArray(R"({"real":{"_0":")") + word + "\"}}", NonFinite::AsStrings),
                  QStringLiteral("Expected a number at \"\u2068real._0\u2069\"."))
            << word;
    // A whole JSON number is a fine real.
    EXPECT_TRUE(SQLiteValue::fromJson(parsed(R"({"real":{"_0":3}})")) == SQLiteValue::real(3.0));
}

TEST(SQLiteValueJson, ExactlyOneKnownCaseKey) {
    // Only known case names are counted, with their exact spelling. An object with "Integer" and
    // "other" therefore counts zero and gives the same message as an empty object, while "null"
    // beside "blob" counts two.
    const QString wrongCount = QStringLiteral("Invalid number of keys found, expected one.");
    EXPECT_EQ(decodeError(R"({"integer":{"_0":1},"text":{"_0":"x"}})"), wrongCount);
    EXPECT_EQ(decodeError(R"({"null":null,"blob":{"_0":""}})"), wrongCount); // a null member still counts
    EXPECT_EQ(decodeError(R"({})"), wrongCount);
    EXPECT_EQ(decodeError(R"({"Integer":{"_0":1},"other":1})"), wrongCount); // case-sensitive

    // Unknown keys are ignored at both levels: "comment" beside the case name and "more" beside
    // "_0".
    const SQLiteValue value = SQLiteValue::fromJson(parsed(R"({"comment":"x","largeText":{"_0":5,"more":1}})"));
    EXPECT_TRUE(value == SQLiteValue::largeText(5));
    // Built directly as a QJsonValue because parsed() can only return objects.
    EXPECT_THROW(SQLiteValue::fromJson(QJsonValue(1)), JsonError);
}

TEST(SQLiteValueJson, WrongPayloadFailsNamingTheKey) {
    struct Case {
        const char* json;
        const char16_t* message;
    };
    // A wrong JSON type and a number outside the range give different messages: "5" is no integer
    // at all, while 1.5 and 9223372036854775808, one above the maximum, do not fit in 64 bits.
    // Even the null case needs an object as its payload. Base64 is read strictly, so missing
    // padding, a foreign character, a trailing newline (the \n is a JSON escape inside the raw
    // string) and a non-ASCII letter all fail. The Base64 message carries no isolate marks around
    // the path, unlike the others.
    const Case cases[] = {
        {R"({"integer":{"_0":"5"}})", u"Expected an integer at \"\u2068integer._0\u2069\"."},
        {R"({"integer":{"_0":1.5}})", u"Expected an integer that fits in 64 bits at \"\u2068integer._0\u2069\"."},
        {R"({"integer":{"_0":9223372036854775808}})", u"Expected an integer that fits in 64 bits at \"\u2068integer._0\u2069\"."},
        {R"({"integer":{}})", u"Missing the key \"\u2068integer._0\u2069\"."},
        {R"({"integer":5})", u"Expected an object at \"\u2068integer\u2069\"."},
        {R"({"null":[]})", u"Expected an object at \"\u2068null\u2069\"."},
        {R"({"text":{"_0":5}})", u"Expected a string at \"\u2068text._0\u2069\"."},
        {R"({"text":{"_0":null}})", u"Expected a string at \"\u2068text._0\u2069\"."},
        {R"({"largeBlob":{"_0":true}})", u"Expected an integer at \"\u2068largeBlob._0\u2069\"."},
        {R"({"blob":{"_0":1}})", u"Expected a string at \"\u2068blob._0\u2069\"."},
        {R"({"blob":{"_0":"AP8"}})", u"Expected Base64 data at \"blob._0\"."},
        {R"({"blob":{"_0":"AP*="}})", u"Expected Base64 data at \"blob._0\"."},
        {R"({"blob":{"_0":"AP8=\n"}})", u"Expected Base64 data at \"blob._0\"."},
        {"{\"blob\":{\"_0\":\"\xc3\xa9P8=\"}}", u"Expected Base64 data at \"blob._0\"."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeError(c.json), QString::fromUtf16(c.message)) << c.json;
}
