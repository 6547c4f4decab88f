/*
 * Checks how cell bytes become a titled text preview, using small binary property lists built in
 * memory and literal XML. The writer functions encode single objects, and `bplist` joins them with
 * an offset table and a trailer, so a test can break one byte or one count at a time. Binary input
 * is checked first by `safeBinaryPlist` for structure and then by `plistXml` for content. `text`
 * is the entry point over both, and it also shows XML that is not a property list as an indented
 * outline. Refusal is an empty optional at each stage, and the limits are tested on both sides.
 */
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Preview/StructuredCellPreview.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

using namespace orvik;
using namespace orvik::StructuredCellPreview;

namespace {

// ---- A tiny binary property-list writer ------------------------------------------------------

QByteArray bigEndian(std::uint64_t value, int width) {
    QByteArray bytes;
    // Counts down so that the most significant byte comes first: 0x0102 at width 2 gives 0x01,
    // then 0x02. Bits above the width are dropped without a sign, so callers must choose a width
    // that holds the value.
    for (int i = width - 1; i >= 0; --i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A marker with its length: inline below 15, else followed by a two-byte integer.
QByteArray sized(std::uint8_t kind, std::uint64_t length) {
    // The low four bits hold the length, and 15 there is the sign that a length object follows, so
    // 14 is the largest inline length. Kind 5 with length 4 gives the single byte 0x54.
    if (length < 15)
        return QByteArray(1, static_cast<char>(kind << 4 | length));
    // 0x11 is the marker of a two-byte integer. A string of 200 bytes therefore starts 5F 11 00
    // C8. Lengths above 65,535 do not fit, so the test of such a length writes its bytes by hand
    // with `raw`.
    return QByteArray(1, static_cast<char>(kind << 4 | 0x0F)) + '\x11' + bigEndian(length, 2);
}

QByteArray refs(const std::vector<std::uint64_t>& references) {
    // References are positions in the object list given to `bplist`, not byte offsets. Nothing
    // checks that the position exists, which lets a test point at a missing object or back at the
    // array itself.
    QByteArray bytes;
    for (const std::uint64_t reference : references)
        bytes += bigEndian(reference, 2); // reference width 2
    return bytes;
}

QByteArray ascii(const QByteArray& text) { return sized(5, static_cast<std::uint64_t>(text.size())) + text; }
QByteArray utf16(const QString& text) {
    // The length counts UTF-16 code units, not bytes or characters. An emoji outside the basic
    // plane counts as two, so "é\r\n😀" has length 5 and ten bytes of content.
    QByteArray bytes = sized(6, static_cast<std::uint64_t>(text.size()));
    for (const QChar c : text)
        bytes += bigEndian(c.unicode(), 2);
    return bytes;
}
QByteArray array(const std::vector<std::uint64_t>& items) { return sized(0xA, items.size()) + refs(items); }
QByteArray set(const std::vector<std::uint64_t>& items) { return sized(0xC, items.size()) + refs(items); }
QByteArray dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
    // The keys' references all come before the values', and only the number of keys is written.
    // Both lists must have the same length, or a reader would take the wrong bytes for values.
    return sized(0xD, keys.size()) + refs(keys) + refs(values);
}
// The low four bits of 0x13 are the power of two of the byte count, here 2^3 = 8. A negative value
// is stored as its two's complement, which is what makes the eight-byte form signed.
QByteArray integer(std::int64_t value) { return QByteArray(1, '\x13') + bigEndian(static_cast<std::uint64_t>(value), 8); }
QByteArray real(double value) { return QByteArray(1, '\x23') + bigEndian(std::bit_cast<std::uint64_t>(value), 8); }
// The value is in seconds from 2001-01-01 00:00:00 UTC, negative before it, stored as the bits of
// a double.
QByteArray date(double value) { return QByteArray(1, '\x33') + bigEndian(std::bit_cast<std::uint64_t>(value), 8); }
QByteArray data(const QByteArray& bytes) { return sized(4, static_cast<std::uint64_t>(bytes.size())) + bytes; }
// Writes bytes exactly as given, for objects the other writers cannot produce: cut-off strings,
// unusual widths, wrong length markers.
QByteArray raw(std::initializer_list<int> bytes) {
    QByteArray result;
    for (const int byte : bytes)
        result += static_cast<char>(byte);
    return result;
}

// Overrides for the trailer, so that a list can claim something its objects do not bear out. The
// defaults describe the real objects, with the first one on top.
struct Trailer {
    std::optional<std::uint64_t> count; // the object count written, when not the real one
    std::uint64_t top = 0;
};

// "bplist00", the objects in order, the offset table (two bytes per offset), the trailer.
QByteArray bplist(const std::vector<QByteArray>& objects, Trailer trailer = {}) {
    QByteArray out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const QByteArray& object : objects) {
        // The offset is taken before the object is appended, so it names the object's marker byte.
        // The first object is always at 8, right after the header.
        offsets.push_back(static_cast<std::uint64_t>(out.size()));
        out += object;
    }
    // Offsets are written in two bytes, so the objects together must start below 65,536.
    const auto table = static_cast<std::uint64_t>(out.size());
    for (const std::uint64_t offset : offsets)
        out += bigEndian(offset, 2);
    // The trailer is 32 bytes: these six, two widths, then three numbers of eight bytes. Tests
    // that patch bytes counted from the end rely on this layout.
    out += QByteArray(6, '\0');
    out += '\x02'; // offset width
    // Must agree with the width that `refs` writes.
    out += '\x02'; // reference width
    out += bigEndian(trailer.count.value_or(objects.size()), 8);
    out += bigEndian(trailer.top, 8);
    out += bigEndian(table, 8);
    return out;
}

// Object 0 is the dictionary, objects 1 to 3 its keys and 4 to 6 its values. The keys are not in
// alphabetical order, so the expected text also shows that the stored order is kept.
const QByteArray threeStrings = bplist({dict({1, 2, 3}, {4, 5, 6}), ascii("name"), ascii("kind"), ascii("note"),
                                        ascii("Ada"), ascii("memo"), ascii("x & <y>")});

const QString threeStringsXml = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>name</key>
	<string>Ada</string>
	<key>kind</key>
	<string>memo</string>
	<key>note</key>
	<string>x &amp; &lt;y&gt;</string>
</dict>
</plist>
)");

const QString plistHead = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)");

// The canonical text of a property list whose body (the lines of the top value) is given.
QString canonical(const QString& body) { return plistHead + body + QStringLiteral("</plist>\n"); }

// `levels` arrays, each holding the next; the innermost is empty.
QByteArray nestedArrays(int levels) {
    std::vector<QByteArray> objects;
    // Each array refers to the object right after it. For three levels the objects are array(1),
    // array(2) and an empty array, so the depth equals the number of objects.
    for (int i = 0; i < levels - 1; ++i)
        objects.push_back(array({static_cast<std::uint64_t>(i + 1)}));
    objects.push_back(array({}));
    return bplist(objects);
}

// An array holding `count` references to one string.
QByteArray repeatedString(std::uint64_t count) {
    // The string is stored once but visited once per reference, and the array itself is a visit
    // too: a count of 2,047 makes 2,048 visits. This separates the limit on visits from the limit
    // on objects, since the file holds only two.
    return bplist({array(std::vector<std::uint64_t>(count, 1)), ascii("s")});
}

QByteArray nestedXml(int levels, const QByteArray& inner = {}) {
    return QByteArray("<a>").repeated(levels) + inner + QByteArray("</a>").repeated(levels);
}

QByteArray siblingsXml(int elements) {
    // The root counts as an element, hence one child fewer than `elements`.
    return "<r>" + QByteArray("<b/>").repeated(elements - 1) + "</r>";
}

} // namespace

// ---- Binary property lists -----------------------------------------------------------------------

TEST(StructuredCellPreviewTestBinary, ShowsDictionaryOfStringsAsCanonicalXml) {
    ASSERT_TRUE(safeBinaryPlist(threeStrings));
    EXPECT_EQ(text(threeStrings), (Text{QStringLiteral("Property List"), threeStringsXml}));
}

TEST(StructuredCellPreviewTestBinary, RefusesWhatTheStructuralCheckRefuses) {
    QByteArray badTopLength = threeStrings;
    // Byte 8 is the top object's marker, the first byte after the header.
    badTopLength[8] = '\x0F'; // a null-kind marker with inline length 15
    QByteArray intoTable = threeStrings; // the top object's offset names the table itself
    // Takes off the trailer and seven offsets of two bytes. Here the list is 99 bytes long, so the
    // table starts at 99 - 32 - 14 = 53.
    const qsizetype table = threeStrings.size() - 32 - 7 * 2;
    intoTable[table] = static_cast<char>(table >> 8);
    intoTable[table + 1] = static_cast<char>(table & 0xFF);

    // Apart from the damage its name tells, a row is meant to be valid, so that one rule alone
    // explains the refusal. The rows for 34 levels and 2,049 visits are one step past what the
    // next test accepts.
    const struct {
        const char* name;
        QByteArray bytes;
    } rows[] = {
        {"object count 2,049 in the trailer", bplist({dict({1, 2, 3}, {4, 5, 6}), ascii("name"), ascii("kind"),
                                                      ascii("note"), ascii("Ada"), ascii("memo"), ascii("x")},
                                                     {.count = 2049})},
        {"object count 0", bplist({array({})}, {.count = 0})},
        {"top object outside the table", bplist({array({})}, {.top = 1})},
        {"unique identifier", bplist({dict({1}, {2}), ascii("id"), raw({0x80, 0x01})})},
        {"shorter than 40 bytes", threeStrings.left(39)},
        {"marker of kind null with length 15", badTopLength},
        {"object offset inside the offset table", intoTable},
        {"reference to a missing object", bplist({array({7})})},
        {"string running into the offset table", bplist({raw({0x55, 'a', 'b'})})},
        {"integer of 16 bytes", bplist({raw({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})},
        {"date with four bytes", bplist({raw({0x32, 0, 0, 0, 0, 0, 0, 0, 0})})},
        {"extended length 65,537", bplist({raw({0x4F, 0x12, 0x00, 0x01, 0x00, 0x01})})},
        {"extended length marker not an integer", bplist({raw({0x5F, 0x20, 1, 'a'})})},
        {"34 levels of arrays", nestedArrays(34)},
        {"2,049 visits of one string", repeatedString(2048)},
        {"array referring to itself", bplist({array({0})})},
        {"trailer names offset width 3", [] {
             QByteArray bytes = bplist({array({})});
             // The trailer starts 32 bytes before the end and six zero bytes come first, so the
             // offset width is 26 bytes from the end.
             bytes[bytes.size() - 26] = '\x03';
             return bytes;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(safeBinaryPlist(row.bytes));
        EXPECT_EQ(text(row.bytes), std::nullopt);
    }
}

TEST(StructuredCellPreviewTestBinary, AcceptsTheLimitsThemselves) {
    EXPECT_TRUE(safeBinaryPlist(nestedArrays(33)));
    EXPECT_TRUE(safeBinaryPlist(repeatedString(2047)));
    const auto deep = text(nestedArrays(33));
    ASSERT_TRUE(deep);
    // The top array has no indentation and each level adds one tab, so the 33rd array stands
    // behind 32 tabs.
    EXPECT_TRUE(deep->text.contains(QString(32, u'\t') + QStringLiteral("<array/>\n")));
}

TEST(StructuredCellPreviewTestBinary, WritesEveryKindCanonically) {
    // 70 bytes become 96 Base64 characters, enough to need a second line: 68 characters, then 28.
    const QByteArray seventy(70, '\x01');
    // The leap day row counts three years of 365 days from 2001 to 2004, then 59 days to reach 29
    // February, and 3,661 seconds for 01:01:01. Half a second before the reference date must round
    // down to 23:59:59 of the day before, not toward zero.
    const struct {
        const char* name;
        QByteArray bytes;
        QString body; // empty: no result
    } rows[] = {
        {"true", bplist({raw({0x09})}), QStringLiteral("<true/>\n")},
        {"false", bplist({raw({0x08})}), QStringLiteral("<false/>\n")},
        {"one-byte integer is unsigned", bplist({raw({0x10, 0xFF})}), QStringLiteral("<integer>255</integer>\n")},
        {"eight-byte integer is signed", bplist({integer(-42)}), QStringLiteral("<integer>-42</integer>\n")},
        {"double in shortest form", bplist({real(0.1)}), QStringLiteral("<real>0.1</real>\n")},
        {"float widened exactly", bplist({raw({0x22, 0x3F, 0xC0, 0x00, 0x00})}), QStringLiteral("<real>1.5</real>\n")},
        {"infinity", bplist({real(-HUGE_VAL)}), QStringLiteral("<real>-infinity</real>\n")},
        {"date at the reference second", bplist({date(0)}), QStringLiteral("<date>2001-01-01T00:00:00Z</date>\n")},
        {"date before it, fraction dropped", bplist({date(-0.5)}),
         QStringLiteral("<date>2000-12-31T23:59:59Z</date>\n")},
        {"date on a leap day", bplist({date((3 * 365 + 59) * 86400.0 + 3661)}),
         QStringLiteral("<date>2004-02-29T01:01:01Z</date>\n")},
        {"data in lines of 68", bplist({data(seventy)}),
         QStringLiteral("<data>\n") + QString::fromLatin1(seventy.toBase64().left(68)) + u'\n'
             + QString::fromLatin1(seventy.toBase64().mid(68)) + QStringLiteral("\n</data>\n")},
        {"UTF-16 string with a pair and a carriage return", bplist({utf16(QStringLiteral("é\r\n😀"))}),
         QStringLiteral("<string>é&#13;\n😀</string>\n")},
        {"set as array, empty dictionary", bplist({set({1}), dict({}, {})}),
         QStringLiteral("<array>\n\t<dict/>\n</array>\n")},
        {"null", bplist({raw({0x00})}), {}},
        {"integer key", bplist({dict({1}, {1}), raw({0x10, 0x01})}), {}},
        {"ASCII string with a byte above 0x7F", bplist({raw({0x51, 0xE9})}), {}},
        {"lone surrogate", bplist({raw({0x61, 0xD8, 0x00})}), {}},
        {"control character", bplist({raw({0x51, 0x01})}), {}},
        {"one-byte real", bplist({raw({0x20, 0x01})}), {}},
        {"date after year 9999", bplist({date(1e12)}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds for the rows without a result too: their structure is sound, and only their
        // content, such as a null or a lone surrogate, has no place in the XML.
        ASSERT_TRUE(safeBinaryPlist(row.bytes));
        const auto shown = plistXml(row.bytes);
        if (row.body.isEmpty()) {
            EXPECT_EQ(shown, std::nullopt);
            continue;
        }
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, canonical(row.body));
        // The canonical text reads back to itself.
        EXPECT_EQ(plistXml(shown->toUtf8()), shown);
    }
}

TEST(StructuredCellPreviewTestBinary, RefusesOutputOverTheLimit) {
    // 2,047 references to a 200-byte string: a small input whose XML would be about 430 KB.
    const QByteArray large = bplist({array(std::vector<std::uint64_t>(2047, 1)), ascii(QByteArray(200, 'z'))});
    // The input passes the structural check, so the refusal below can only come from writing the
    // text.
    ASSERT_TRUE(safeBinaryPlist(large));
    EXPECT_EQ(plistXml(large), std::nullopt);
    // Each string takes a line of 219 bytes: a tab, 17 bytes of tags, 200 of text and a line
    // break. A thousand of them make 219,000 bytes, below the limit of 262,144, while 2,047 make
    // 448,293.
    const QByteArray fits = bplist({array(std::vector<std::uint64_t>(1000, 1)), ascii(QByteArray(200, 'z'))});
    const auto shown = plistXml(fits);
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->toUtf8().size(), 262144);
}

// ---- XML property lists and the outline ------------------------------------------------------------

TEST(StructuredCellPreviewTestXml, ShowsTextsAsTheyShouldBe) {
    // Differs from the canonical text in its line breaks and in a bare ">" after "y", so the
    // expected result shows that the list is read and written anew, not copied.
    const QByteArray standardPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>name</key><string>Ada</string><key>kind</key><string>memo</string>
<key>note</key><string>x &amp; &lt;y></string></dict></plist>)";
    const QString outline = QStringLiteral("XML Outline");
    // The row over 64 KiB of lines stays within the other limits: 631 elements, 32 levels and
    // under 3 KB of input. Each of its 600 children takes two lines behind 62 spaces, 133 bytes
    // with the line breaks, which makes 79,800 bytes. In the rows that test the input size, 7 is
    // the length of the opening and closing tags.
    const struct {
        const char* name;
        QByteArray bytes;
        std::optional<Text> expected;
    } rows[] = {
        {"plist with the standard DOCTYPE", standardPlist, Text{QStringLiteral("Property List"), threeStringsXml}},
        {"other DOCTYPE", QByteArray(standardPlist).replace("1.0//EN", "1.1//EN"), std::nullopt},
        {"DOCTYPE in lower case", "<!doctype a><a/>", std::nullopt},
        {"entity in lower case", "<a><!-- <!entity x 'y'> --></a>", std::nullopt},
        {"entity in mixed case", QByteArray(standardPlist).replace("<dict>", "<!EnTiTy e 'x'><dict>"), std::nullopt},
        {"standard DOCTYPE with an internal subset",
         QByteArray(standardPlist).replace(".dtd\">", ".dtd\" [<!ENTITY e 'x'>]>"), std::nullopt},
        {"indentation of tags and text", "<root><child>  text\n </child><empty/><p>a<b>c</b>d</p></root>",
         Text{outline, QStringLiteral("<root>\n  <child>\n    text\n  </child>\n  <empty>\n  </empty>\n  <p>\n"
                                      "    a\n    <b>\n      c\n    </b>\n    d\n  </p>\n</root>")}},
        {"attributes sorted and escaped",
         R"(<e z="1" a='q"b\' m="t&#9;n&#10;r&#13;c&#x7F;" b="it's"/>)",
         Text{outline, QStringLiteral(R"(<e a="q\"b\\" b="it's" m="t\tn\nr\rc\u{7F}" z="1">)") + u'\n'
                           + QStringLiteral("</e>")}},
        {"prefixed names kept", R"(<x:a xmlns:x="urn:x"><x:b/></x:a>)",
         Text{outline, QStringLiteral("<x:a xmlns:x=\"urn:x\">\n  <x:b>\n  </x:b>\n</x:a>")}},
        {"CDATA as text, comments and instructions dropped", "<a><![CDATA[<x>]]><!-- c --><?p i?></a>",
         Text{outline, QStringLiteral("<a>\n  <x>\n</a>")}},
        {"declared encoding ignored", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
         Text{outline, QStringLiteral("<a>\n  é\n</a>")}},
        {"root plist that is no property list", "<plist><foo/></plist>",
         Text{outline, QStringLiteral("<plist>\n  <foo>\n  </foo>\n</plist>")}},
        {"32 levels", nestedXml(32), Text{outline, {}}},
        {"33 levels", nestedXml(33), std::nullopt},
        {"2,048 elements", siblingsXml(2048), Text{outline, {}}},
        {"2,049 elements", siblingsXml(2049), std::nullopt},
        {"65,536 bytes", "<a>" + QByteArray(65536 - 7, ' ') + "</a>", Text{outline, QStringLiteral("<a>\n</a>")}},
        {"65,537 bytes", "<a>" + QByteArray(65537 - 7, ' ') + "</a>", std::nullopt},
        {"outline lines over 64 KiB", nestedXml(31, QByteArray("<b/>").repeated(600)), std::nullopt},
        {"not well formed", "<a><b></a></b>", std::nullopt},
        {"unclosed", "<a><b></b>", std::nullopt},
        {"undeclared entity", "<a>&nbsp;</a>", std::nullopt},
        {"two roots", "<a/><b/>", std::nullopt},
        {"not XML", "  hello <a/>", std::nullopt},
        {"invalid UTF-8", "<a>\xC3</a>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto shown = text(row.bytes);
        if (row.expected && row.expected->text.isEmpty()) { // accepted; the lines are not compared
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->format, row.expected->format);
        } else {
            EXPECT_EQ(shown, row.expected);
        }
    }
}

TEST(StructuredCellPreviewTestXml, OutlineAcceptsItsLineLimitAndRefusesAnyDtd) {
    // Just under the line limit: 31 levels, 200 empty children at 62 spaces.
    EXPECT_TRUE(text(nestedXml(31, QByteArray("<b/>").repeated(200))));
    // The reader's own document type token is refused even when no text check ran before it.
    EXPECT_EQ(xmlOutline("<!DOCTYPE a><a/>"), std::nullopt);
    // Receives the name of the root element, without its brackets.
    QString root;
    EXPECT_EQ(xmlOutline("<r><c/></r>", &root), QStringLiteral("<r>\n  <c>\n  </c>\n</r>"));
    EXPECT_EQ(root, QStringLiteral("r"));
}

TEST(StructuredCellPreviewTestXml, StopsWhenTheTaskIsCancelled) {
    const CancellationToken token;
    token.cancel();
    // `text` takes no token, so the scope is what makes the cancelled one reach it. The input is
    // well formed, which leaves cancellation as the only reason for an empty result.
    const CancellationToken::Scope scope(token);
    EXPECT_EQ(text("<a><b/></a>"), std::nullopt);
}

TEST(StructuredCellPreviewTestXml, ReadsXmlPropertyListsStrictly) {
    // Leaves out the XML declaration and the DOCTYPE, so the accepted rows also show that neither
    // is required. The row with 34 levels passes a temporary byte array as the pointer, which is
    // valid because the result is built before the temporary goes.
    const auto plist = [](const char* body) { return QByteArray("<plist version=\"1.0\">") + body + "</plist>"; };
    // Refused rows lie close to valid ones: 29 February exists in 2024 but not in 2023, and
    // 9223372036854775808 is one more than a signed 64-bit integer holds. White space around a
    // number or within Base64 is accepted and does not reach the output.
    const struct {
        const char* name;
        QByteArray bytes;
        QString body; // empty: no result
    } rows[] = {
        {"nested containers", plist("<array><dict><key>k</key><integer> 7 </integer></dict><true/></array>"),
         QStringLiteral("<array>\n\t<dict>\n\t\t<key>k</key>\n\t\t<integer>7</integer>\n\t</dict>\n\t<true/>\n</array>\n")},
        {"real not finite", plist("<real>NaN</real>"), QStringLiteral("<real>nan</real>\n")},
        {"data with line breaks", plist("<data>\n AAEC\n Aw==\n</data>"), QStringLiteral("<data>\nAAECAw==\n</data>\n")},
        {"date", plist("<date>2024-02-29T12:00:00Z</date>"), QStringLiteral("<date>2024-02-29T12:00:00Z</date>\n")},
        {"no such day", plist("<date>2023-02-29T12:00:00Z</date>"), {}},
        {"bad Base64", plist("<data>AA=A</data>"), {}},
        {"integer overflow", plist("<integer>9223372036854775808</integer>"), {}},
        {"key outside a dictionary", plist("<key>k</key>"), {}},
        {"key without value", plist("<dict><key>k</key></dict>"), {}},
        {"text between elements", plist("<array>x<true/></array>"), {}},
        {"unknown element", plist("<uid>1</uid>"), {}},
        {"two values", plist("<true/><false/>"), {}},
        {"empty", plist(""), {}},
        {"34 levels", plist(QByteArray("<array>").repeated(34) + QByteArray("</array>").repeated(34)), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Calls `plistXml` directly because `text` would hide a refusal: it shows a `plist` root
        // that is no property list as an outline instead.
        const auto shown = plistXml(row.bytes);
        if (row.body.isEmpty())
            EXPECT_EQ(shown, std::nullopt);
        else
            EXPECT_EQ(shown, canonical(row.body));
    }
}
