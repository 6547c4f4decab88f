/*
 * Makes the errors used to refuse plugin data, converts bytes to and from Base64 and tests for
 * strict UTF-8. Decoding takes only the padded text that encoding the same bytes would give, so
 * one byte sequence has one accepted text.
 */
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <array>

namespace orvik {

// Returns the error without throwing it; the caller has to throw.
DatabaseError pluginRefusal(QStringView sentence) { return DatabaseError(sentence.toString(), 1); }
DatabaseError pluginRefusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// MARK: - Base64

QByteArray encodePluginBase64(QByteArrayView bytes) { return bytes.toByteArray().toBase64(); }

namespace {

// Maps a byte to its six-bit digit, "A" to 0 and "/" to 63. Others, "=" included, give -1.
constexpr std::array<std::int8_t, 256> base64Digits = [] {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int index = 0; index < 64; ++index)
        digits[static_cast<unsigned char>(alphabet[index])] = static_cast<std::int8_t>(index);
    return digits;
}();

} // namespace

std::optional<QByteArray> decodePluginBase64(QByteArrayView text) {
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    // A non-empty size is at least 4 by now, so both reads stay in range.
    if (size > 0 && text[size - 1] == '=')
        padding = (text[size - 2] == '=') ? 2 : 1;
    QByteArray bytes;
    bytes.reserve(size / 4 * 3);
    for (qsizetype start = 0; start < size; start += 4) {
        const bool last = start + 4 == size;
        const qsizetype digitsHere = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (qsizetype offset = 0; offset < 4; ++offset) {
            std::uint32_t digit = 0;
            if (offset < digitsHere) {
                const std::int8_t value = base64Digits[static_cast<unsigned char>(text[start + offset])];
                if (value < 0)
                    return std::nullopt;
                digit = static_cast<std::uint32_t>(value);
            }
            // Padding places shift in zeros, keeping the group at 24 bits. "TWE=" gives 0x4D6100
            // and yields two bytes; "TWF=" gives 0x4D6140, whose low byte is not zero, and is
            // refused.
            group = (group << 6) | digit;
        }
        // Bits below the last whole byte must be zero, or the text is not the canonical form.
        if ((padding == 1 && last && (group & 0xff) != 0) || (padding == 2 && last && (group & 0xffff) != 0))
            return std::nullopt;
        bytes.append(static_cast<char>(group >> 16));
        if (digitsHere > 2)
            bytes.append(static_cast<char>((group >> 8) & 0xff));
        if (digitsHere > 3)
            bytes.append(static_cast<char>(group & 0xff));
    }
    return bytes;
}

// MARK: - Text

bool isStrictUtf8(QByteArrayView bytes) {
    return isStrictUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// MARK: - Members

} // namespace orvik
