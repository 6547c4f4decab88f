#pragma once

#include <QChar>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvik::fuzz {

// The longest input a target takes (the fuzz tests pass it as -max_len). Every target returns at
// once on a longer one, so that what one input may cost stays bounded whoever runs the target.
inline constexpr std::size_t maxInputBytes = ORVIK_FUZZ_MAX_LEN;

// Stops the run with a message when a property of the parser does not hold; libFuzzer keeps the
// input as a crash.
inline void require(bool condition, const char* what) {
    if (condition)
        return;
    std::fprintf(stderr, "Property failed: %s\n", what);
    std::abort();
}

// True when every character is a digit or a lowercase letter a-f.
inline bool isLowerHex(const QString& text) {
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// Delimited text from fuzz bytes: the first byte picks a field separator a user can choose, the
// rest are UTF-16 units (little-endian), so lone surrogates and every line end reach the parser.
struct DelimitedInput {
    QChar delimiter;
    QString text;
};

inline DelimitedInput delimitedInput(const std::uint8_t* data, std::size_t size) {
    static constexpr char16_t delimiters[] = {u'\t', u',', u';', u'|'};
    DelimitedInput input{QChar(delimiters[size ? data[0] % 4 : 0]), QString()};
    if (size > 1) {
        const std::size_t units = (size - 1) / 2;
        input.text.resize(static_cast<qsizetype>(units));
        for (std::size_t i = 0; i < units; ++i)
            input.text[static_cast<qsizetype>(i)] = QChar(static_cast<char16_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8));
    }
    return input;
}

} // namespace orvik::fuzz
