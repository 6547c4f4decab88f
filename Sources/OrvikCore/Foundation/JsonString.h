#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstring>
#include <string>

namespace orvik {

// How a JSON string spells the bytes it must escape: the double quote, the backslash and the
// control characters below 0x20, and the solidus when asked. Every other byte is written as it
// is: 0x7F, UTF-8 sequences, and bytes that are not valid UTF-8 (callers that must write valid
// UTF-8 repair the text first).
struct JsonStringEscapes {
    // "/" as "\/", as the compact writer writes it; otherwise "/" as it is.
    bool solidus = true;
    // Backspace, form feed, line feed, carriage return and tab as "\b", "\f", "\n", "\r" and "\t";
    // otherwise every control character as "\u00" and two lower-case hexadecimal digits.
    bool shortControls = true;
};

// Whether a JSON string in `escapes` escapes the byte.
constexpr bool jsonStringEscapes(unsigned char byte, JsonStringEscapes escapes) noexcept {
    return byte < 0x20 || byte == '"' || byte == '\\' || (byte == '/' && escapes.solidus);
}

// The escape of a byte that `jsonStringEscapes` names: two bytes, or six for "\u00XX".
struct JsonEscape {
    char bytes[6];
    int size;
};

constexpr JsonEscape jsonEscape(unsigned char byte, JsonStringEscapes escapes) noexcept {
    constexpr char hex[] = "0123456789abcdef";
    char letter = 0;
    switch (byte) {
    case '"':
    case '\\':
    case '/':
        letter = static_cast<char>(byte);
        break;
    case '\b':
        letter = 'b';
        break;
    case '\f':
        letter = 'f';
        break;
    case '\n':
        letter = 'n';
        break;
    case '\r':
        letter = 'r';
        break;
    case '\t':
        letter = 't';
        break;
    default:
        break;
    }
    if (letter != 0 && (escapes.shortControls || byte >= 0x20))
        return {{'\\', letter}, 2};
    return {{'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]}, 6};
}

// The first byte from `p` on that a JSON string in `escapes` escapes, or `end`: eight bytes at a
// time while none of them does.
inline const char* jsonPlainRunEnd(const char* p, const char* end, JsonStringEscapes escapes) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    // A high bit for some byte exactly when one of the eight bytes is zero (resp. below 0x20).
    const auto anyZero = [](std::uint64_t bytes) { return (bytes - ones) & ~bytes & high; };
    // Without the solidus, the quote is looked for twice instead: no branch in the loop.
    const std::uint64_t solidus = ones * static_cast<unsigned char>(escapes.solidus ? '/' : '"');
    while (end - p >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        if (((bytes - ones * 0x20) & ~bytes & high) | anyZero(bytes ^ (ones * '"')) |
            anyZero(bytes ^ (ones * '\\')) | anyZero(bytes ^ solidus))
            break;
        p += 8;
    }
    while (p < end && !jsonStringEscapes(static_cast<unsigned char>(*p), escapes))
        ++p;
    return p;
}

// Writes `utf8` as a JSON string, in double quotes, through `append(const char*, qsizetype)`:
// runs of bytes written as they are, each whole, and the escapes between them. The escapes are
// a template argument so that each caller's scan is compiled for its own.
template <JsonStringEscapes escapes = JsonStringEscapes{}, typename Append>
void writeJsonString(QByteArrayView utf8, Append&& append) {
    append("\"", 1);
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    while (p < end) {
        const char* run = jsonPlainRunEnd(p, end, escapes);
        if (run != p)
            append(p, run - p);
        if (run == end)
            break;
        const JsonEscape escape = jsonEscape(static_cast<unsigned char>(*run), escapes);
        append(escape.bytes, escape.size);
        p = run + 1;
    }
    append("\"", 1);
}

template <JsonStringEscapes escapes = JsonStringEscapes{}>
void appendJsonString(QByteArray& out, QByteArrayView utf8) {
    writeJsonString<escapes>(utf8, [&out](const char* bytes, qsizetype size) { out.append(bytes, size); });
}

template <JsonStringEscapes escapes = JsonStringEscapes{}>
void appendJsonString(std::string& out, QByteArrayView utf8) {
    writeJsonString<escapes>(utf8, [&out](const char* bytes, qsizetype size) {
        // One byte (a quote, or a run of one) goes in place, without the library call of an append.
        if (size == 1)
            out.push_back(*bytes);
        else
            out.append(bytes, static_cast<std::size_t>(size));
    });
}

// How many bytes `writeJsonString` writes for `utf8`.
template <JsonStringEscapes escapes = JsonStringEscapes{}>
qsizetype jsonStringSize(QByteArrayView utf8) {
    qsizetype size = 0;
    writeJsonString<escapes>(utf8, [&size](const char*, qsizetype count) { size += count; });
    return size;
}

} // namespace orvik
