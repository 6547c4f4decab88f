/*
 * Converts between UTF-8 bytes and UTF-16 units, and checks UTF-8 strictly. utf8SequenceLength is
 * the single judge of what counts as one valid sequence: isStrictUtf8 walks a buffer with it, and
 * utf16FromUtf8 asks it first, then tries the lone surrogate form on what it rejects. In the other
 * direction, utf8FromUtf16 and utf8LengthOfUtf16 share sequenceAt and encodedLength, so the size
 * reserved and the bytes written follow the same rules. No state is kept between calls.
 */
#include "OrvikCore/Foundation/Utf8.h"

#include <QStringDecoder>

#include <cstring>

namespace orvik {

QString textFromUtf8(QByteArrayView utf8) {
    if (!utf8.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(utf8);
    // ConvertInitialBom makes the decoder hand the leading mark over as U+FEFF instead of
    // swallowing it. Stateless makes a sequence cut short at the end come out as an error
    // character now, rather than being held back for a next call.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder(utf8);
}

// Reads p[0] before looking at `available`, so a caller must have at least one byte left.
int utf8SequenceLength(const unsigned char* p, std::int64_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    // The range allowed for the second byte; the special leads below narrow it, while later bytes
    // take the full 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads of p[1] and beyond, which could otherwise run past the buffer.
    if (available < length)
        return 0;
    if (p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}

bool isStrictUtf8(const unsigned char* p, std::int64_t count) {
    std::int64_t at = 0;
    while (at < count) {
        // Runs of ASCII go eight bytes at a time.
        std::uint64_t word = 0;
        // The count is tested first so that the copy stays inside the buffer; memcpy allows any
        // alignment. The mask picks the top bit of each byte, so zero means eight ASCII bytes.
        while (count - at >= 8 && (std::memcpy(&word, p + at, 8), (word & 0x8080808080808080U) == 0))
            at += 8;
        if (at == count)
            break;
        // Reached for ASCII in the last seven bytes, or in a word that also holds a non-ASCII
        // byte.
        if (p[at] < 0x80) {
            ++at;
            continue;
        }
        const int length = utf8SequenceLength(p + at, count - at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

namespace {

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point (or lone surrogate) starting at units[at]; returns how many units it takes.
int sequenceAt(const char16_t* units, std::int64_t count, std::int64_t at, char32_t& codePoint) {
    const char32_t unit = units[at];
    if (isHighSurrogate(unit) && at + 1 < count && isLowSurrogate(units[at + 1])) {
        // For example 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        codePoint = 0x10000 + ((unit - 0xD800) << 10) + (units[at + 1] - 0xDC00);
        return 2;
    }
    codePoint = unit;
    return 1;
}

int encodedLength(char32_t codePoint) {
    // A lone surrogate lies below 0x10000, so it takes three bytes.
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

} // namespace

std::int64_t utf8LengthOfUtf16(const char16_t* units, std::int64_t count) {
    std::int64_t length = 0;
    std::int64_t at = 0;
    while (at < count) {
        char32_t c = 0;
        at += sequenceAt(units, count, at, c);
        length += encodedLength(c);
    }
    return length;
}

QByteArray utf8FromUtf16(const char16_t* units, std::int64_t count) {
    QByteArray bytes(""); // empty, not null, like every text read
    bytes.reserve(utf8LengthOfUtf16(units, count));
    std::int64_t at = 0;
    while (at < count) {
        char32_t c = 0;
        at += sequenceAt(units, count, at, c);
        switch (encodedLength(c)) {
        case 1:
            bytes.append(static_cast<char>(c));
            break;
        case 2:
            bytes.append(static_cast<char>(0xC0 | (c >> 6)));
            bytes.append(static_cast<char>(0x80 | (c & 0x3F)));
            break;
        case 3:
            // U+20AC becomes E2 82 AC, and a lone 0xD800 becomes ED A0 80 by the same arithmetic.
            bytes.append(static_cast<char>(0xE0 | (c >> 12)));
            bytes.append(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            bytes.append(static_cast<char>(0x80 | (c & 0x3F)));
            break;
        default:
            bytes.append(static_cast<char>(0xF0 | (c >> 18)));
            bytes.append(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            bytes.append(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            bytes.append(static_cast<char>(0x80 | (c & 0x3F)));
            break;
        }
    }
    return bytes;
}

std::optional<std::u16string> utf16FromUtf8(const unsigned char* p, std::int64_t count) {
    std::u16string units;
    // Enough for any input: one to three bytes give one unit, and four bytes give two.
    units.reserve(static_cast<std::size_t>(count));
    std::int64_t at = 0;
    while (at < count) {
        const int length = utf8SequenceLength(p + at, count - at);
        char32_t c = 0;
        if (length == 1) {
            c = p[at];
        } else if (length == 2) {
            c = (char32_t(p[at] & 0x1F) << 6) | (p[at + 1] & 0x3F);
        } else if (length == 3) {
            c = (char32_t(p[at] & 0x0F) << 12) | (char32_t(p[at + 1] & 0x3F) << 6) | (p[at + 2] & 0x3F);
        } else if (length == 4) {
            c = (char32_t(p[at] & 0x07) << 18) | (char32_t(p[at + 1] & 0x3F) << 12) |
                (char32_t(p[at + 2] & 0x3F) << 6) | (p[at + 3] & 0x3F);
        } else if (p[at] == 0xED && count - at >= 3 && p[at + 1] >= 0xA0 && p[at + 1] <= 0xBF && p[at + 2] >= 0x80 &&
                   p[at + 2] <= 0xBF) {
            // The form of a lone surrogate; a low one right after a high one would make a pair.
            c = 0xD000 | (char32_t(p[at + 1] & 0x3F) << 6) | (p[at + 2] & 0x3F);
            // A valid four-byte sequence ends in a low surrogate, so a high one at the back can
            // only come from a lone form just decoded. ED A0 80 ED B0 80 is refused here.
            if (isLowSurrogate(c) && !units.empty() && isHighSurrogate(units.back()))
                return std::nullopt;
            units.push_back(static_cast<char16_t>(c));
            at += 3;
            continue;
        } else {
            return std::nullopt;
        }
        if (c >= 0x10000) {
            // The inverse of sequenceAt: U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D
            // and 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
        at += length;
    }
    return units;
}

} // namespace orvik
