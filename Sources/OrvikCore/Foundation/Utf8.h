#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace orvik {

// Length of the valid UTF-8 sequence starting at `p` (at most `available` bytes, at least one),
// 0 when it is invalid or cut short. Strict: overlong forms, surrogates and values above
// U+10FFFF are invalid.
int utf8SequenceLength(const unsigned char* p, std::int64_t available);

// True when all `count` bytes are strict UTF-8 (see utf8SequenceLength).
bool isStrictUtf8(const unsigned char* p, std::int64_t count);

// The text of UTF-8 bytes, invalid sequences shown as U+FFFD. Unlike QString::fromUtf8, which
// drops a U+FEFF at the start as a byte-order mark, it keeps every character: stored text is
// never a file with a byte-order mark.
QString textFromUtf8(QByteArrayView utf8);

// Text of a UTF-16 file as the program holds it in memory: UTF-8, except that a lone surrogate
// (which Unicode text never holds, but a UTF-16 file may) keeps a three-byte form of its own, as
// in WTF-8. Every sequence of UTF-16 units has exactly one such form and comes back from it whole;
// for valid Unicode it is plain UTF-8.
QByteArray utf8FromUtf16(const char16_t* units, std::int64_t count);
// The byte length of that form, without building it.
std::int64_t utf8LengthOfUtf16(const char16_t* units, std::int64_t count);
// The UTF-16 units of such text; nothing when a byte belongs neither to a strict UTF-8 sequence
// nor to the form of a lone surrogate (a surrogate pair written as two such forms is refused too:
// its form is the four-byte one).
std::optional<std::u16string> utf16FromUtf8(const unsigned char* p, std::int64_t count);

} // namespace orvik
