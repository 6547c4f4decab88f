#include "OrvikCore/Foundation/Json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace orvik;

namespace {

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
    CompactJsonWriter writer;
    writer.beginObject();
    writer.key("numbers");
    writer.beginArray();
    writer.integer(std::numeric_limits<std::int64_t>::min());
    writer.integer(std::numeric_limits<std::int64_t>::max());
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
    writer.string(QStringView(u"\u00e9\U0001F600/"));
    writer.key("empty");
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
    writer.beginArray();
    writer.integer(0);
    writer.endArray();
    writer.endArray();
    writer.endObject();

    const QByteArray expected =
        R"({"numbers":[-9223372036854775808,9223372036854775807,1.0,1e+20,0.1,-2.5e-07],)"
        R"("a\/b":{"s":"q\"b\\s\/\b\f\n\r\t\u0001\u001f)"
        "\x7f h\xc3\xa9"
        R"(","u":")"
        "\xc3\xa9\xf0\x9f\x98\x80"
        R"(\/","empty":{},"list":[]},"flags":[true,false,null,[0]]})";
    EXPECT_EQ(writer.bytes(), expected);
    EXPECT_EQ(writer.take(), expected);
    EXPECT_TRUE(writer.bytes().isEmpty());

    // A writer reused after take() starts a fresh document: no stray comma.
    writer.beginArray();
    writer.integer(1);
    writer.endArray();
    EXPECT_EQ(writer.take(), QByteArray("[1]"));
}

TEST(JsonTestCompactWriter, RefusesNonFiniteRealsWithoutWriting) {
    for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        CompactJsonWriter writer;
        writer.beginArray();
        writer.integer(1);
        EXPECT_EQ(errorOf([&] { writer.real(value); }), QStringLiteral("Cannot encode a non-finite real number."));
        EXPECT_EQ(writer.bytes(), QByteArray("[1"));
    }
    EXPECT_STREQ(JsonError(QStringLiteral("Caf\u00e9.")).what(), "Caf\xc3\xa9.");
}

TEST(JsonTestPretty, SortsKeysByUtf8BytesWithTwoSpaceIndentation) {
    QJsonObject inner;
    inner.insert(QStringLiteral("\uFF61"), 1);             // UTF-8 EF BD A1
    inner.insert(QStringLiteral("\U0001F600"), 2);         // UTF-8 F0 ..., but a lower UTF-16 surrogate
    inner.insert(QStringLiteral("e"), QJsonObject());
    inner.insert(QStringLiteral("d"), QJsonArray());
    QJsonObject root;
    root.insert(QStringLiteral("b"), QJsonArray{1.5, 3, 1e20, true, QJsonValue(), QStringLiteral("x/y\n")});
    root.insert(QStringLiteral("a"), inner);
    root.insert(QStringLiteral("Z"), static_cast<qint64>(std::numeric_limits<std::int64_t>::min()));
    root.insert(QStringLiteral("\u00e9"), QStringLiteral("\u00e9"));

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
    for (const char* text : {"", "{", "{\"a\":1,}", "[1]", "\"text\"", "{\"a\":01}"})
        EXPECT_THROW(JsonReader::parse(QByteArrayView(text)), JsonError) << text;
    EXPECT_NO_THROW(JsonReader::parse(QByteArrayView(" {} ")));
}

TEST(JsonTestReader, TypedMembersFailNamingTheKeyPath) {
    const JsonReader reader = JsonReader::parse(QByteArrayView(
        R"({"s":"x","i":7,"f":1.5,"b":true,"o":{"inner":{"deep":"no"}},"a":[1],"n":null,"extra":{}})"));

    EXPECT_EQ(reader.string(u"s"), QStringLiteral("x"));
    EXPECT_EQ(reader.integer(u"i"), 7);
    EXPECT_EQ(reader.number(u"i"), 7.0);
    EXPECT_EQ(reader.number(u"f"), 1.5);
    EXPECT_TRUE(reader.boolean(u"b"));
    EXPECT_EQ(reader.array(u"a"), QJsonArray{1});

    struct Case {
        std::function<void()> call;
        const char16_t* message;
    };
    const Case cases[] = {
        {[&] { reader.string(u"i"); }, u"Expected a string at \"i\"."},
        {[&] { reader.integer(u"s"); }, u"Expected an integer at \"s\"."},
        {[&] { reader.integer(u"f"); }, u"Expected an integer that fits in 64 bits at \"f\"."},
        {[&] { reader.number(u"b"); }, u"Expected a number at \"b\"."},
        {[&] { reader.boolean(u"i"); }, u"Expected a Boolean value at \"i\"."},
        {[&] { reader.array(u"o"); }, u"Expected an array at \"o\"."},
        {[&] { reader.objectMember(u"a"); }, u"Expected an object at \"a\"."},
        {[&] { reader.objectMember(u"o").objectMember(u"inner").integer(u"deep"); },
         u"Expected an integer at \"o.inner.deep\"."},
        {[&] { reader.objectMember(u"o").string(u"missing"); }, u"Missing the key \"o.missing\"."},
        {[&] { reader.string(u"n"); }, u"Expected a string at \"n\"."}, // null is not a value here
        {[&] { reader.optionalString(u"i"); }, u"Expected a string at \"i\"."},
        {[&] { reader.optionalInteger(u"f"); }, u"Expected an integer that fits in 64 bits at \"f\"."},
        {[&] { JsonReader::integerValue(QJsonValue(QStringLiteral("1")), QStringLiteral("rows.3")); },
         u"Expected an integer at \"rows.3\"."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.call), QString::fromUtf16(c.message));
}

TEST(JsonTestReader, AbsentAndNullOptionalMembersReadAsAbsent) {
    const JsonReader reader = JsonReader::parse(QByteArrayView(R"({"n":null,"o":{"k":false}})"));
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
    ASSERT_TRUE(reader.optionalObject(u"o"));
    EXPECT_EQ(reader.optionalObject(u"o")->optionalBoolean(u"k"), std::optional<bool>(false));
    EXPECT_EQ(errorOf([&] { reader.optionalObject(u"o")->string(u"k"); }), QStringLiteral("Expected a string at \"o.k\"."));
}

TEST(JsonTestReader, IntegersAreExactIn64Bits) {
    struct Case {
        const char* literal;
        std::optional<std::int64_t> expected;
    };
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
        // Qt keeps no trace of how a whole number was spelled, so these read as the integer they equal.
        {"1e3", 1000},
        {"2.0", 2},
    };
    for (const Case& c : cases) {
        const JsonReader reader = JsonReader::parse(QByteArray("{\"v\":") + c.literal + "}");
        if (c.expected) {
            EXPECT_EQ(reader.integer(u"v"), *c.expected) << c.literal;
        } else {
            EXPECT_THROW(reader.integer(u"v"), JsonError) << c.literal;
            EXPECT_NO_THROW(reader.number(u"v")) << c.literal;
        }
    }

    // Just below the minimum, Qt rounds to -2^63 and would hand back the minimum as if exact.
    for (const char* literal : {"-9223372036854775809", "-9223372036854776000"})
        EXPECT_EQ(errorOf([&] { JsonReader::parse(QByteArray("{\"a\":[\"-1\",") + literal + "]}"); }),
                  QStringLiteral("The integer %1 does not fit in 64 bits.").arg(QLatin1String(literal)));
    // An exponent's sign is not a number of its own, and strings are not numbers.
    EXPECT_NO_THROW(JsonReader::parse(QByteArrayView(R"({"a":0e-9223372036854775809,"b":"-9223372036854775809"})")));
}
