// The byte form of UTF-16 text read from a file. Bytes either are the form of some units, which
// then give those bytes back, or are refused; and any units give a form that decodes to them.

#include "FuzzSupport.h"

#include "OrvikCore/Foundation/Utf8.h"

#include <optional>
#include <string>

using namespace orvik;
using orvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const auto count = static_cast<std::int64_t>(size);
    if (const std::optional<std::u16string> units = utf16FromUtf8(data, count)) {
        const QByteArray back = utf8FromUtf16(units->data(), std::int64_t(units->size()));
        require(back == QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)),
                "decoded units encode to other bytes");
    } else {
        require(!isStrictUtf8(data, count), "strict UTF-8 was refused");
    }

    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const QByteArray bytes = utf8FromUtf16(units.data(), std::int64_t(units.size()));
    require(bytes.size() == utf8LengthOfUtf16(units.data(), std::int64_t(units.size())), "length differs");
    require(utf16FromUtf8(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size()) == units,
            "encoded units decode otherwise");
    return 0;
}
