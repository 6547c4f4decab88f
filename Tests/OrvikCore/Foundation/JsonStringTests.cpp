#include "OrvikCore/Foundation/JsonString.h"

#include <QList>

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace orvik;

namespace {

constexpr JsonStringEscapes compact{};
constexpr JsonStringEscapes exported{.solidus = false, .shortControls = false};

// The bytes appended after a byte already there, and the size counted for them.
template <JsonStringEscapes escapes>
std::pair<QByteArray, qsizetype> written(const QByteArray& text) {
    QByteArray out = "x";
    appendJsonString<escapes>(out, text);
    return {out, jsonStringSize<escapes>(text)};
}

} // namespace

// Each byte as the compact writer spells it and as a JSON export spells a text value, at every
// place within and across the eight-byte blocks the scan skips; bytes from 0x7F on, valid UTF-8
// or not, are written as they are by both.
TEST(JsonString, EscapesEachByteAsItsOptionsSpellIt) {
    struct Case {
        QByteArray bytes;
        QByteArray compact;
        QByteArray exported;
    };
    const QList<Case> cases{
        {"\"", "\\\"", "\\\""},
        {"\\", "\\\\", "\\\\"},
        {"/", "\\/", "/"},
        {"\b", "\\b", "\\u0008"},
        {"\f", "\\f", "\\u000c"},
        {"\n", "\\n", "\\u000a"},
        {"\r", "\\r", "\\u000d"},
        {"\t", "\\t", "\\u0009"},
        {QByteArray(1, '\0'), "\\u0000", "\\u0000"},
        {"\x01", "\\u0001", "\\u0001"},
        {"\x1f", "\\u001f", "\\u001f"},
        {" ", " ", " "},
        {"\x7f", "\x7f", "\x7f"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8", "\xe2\x80\xa8"},
        {"\xff", "\xff", "\xff"},
        {"\xe2\x80", "\xe2\x80", "\xe2\x80"},
    };
    for (const Case& c : cases) {
        for (int place = 0; place <= 17; ++place) {
            SCOPED_TRACE(c.bytes.toHex().toStdString() + " at " + std::to_string(place));
            const QByteArray before(place, 'a');
            const QByteArray after(19 - place, 'b');
            const QByteArray text = before + c.bytes + after;
            const QByteArray compactText = '"' + before + c.compact + after + '"';
            const QByteArray exportedText = '"' + before + c.exported + after + '"';
            EXPECT_EQ(written<compact>(text), std::pair('x' + compactText, compactText.size()));
            EXPECT_EQ(written<exported>(text), std::pair('x' + exportedText, exportedText.size()));
        }
    }
    QByteArray empty;
    appendJsonString(empty, QByteArrayView());
    EXPECT_EQ(empty, QByteArray("\"\""));
}
