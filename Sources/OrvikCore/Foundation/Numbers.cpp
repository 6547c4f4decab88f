#include "OrvikCore/Foundation/Numbers.h"

#include <QtGlobal>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace orvik {

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

namespace {

// The shortest round-trip digits through the library's conversion, placed as formatReal shows
// them.
void appendShortest(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }

    // Shortest round-trip digits, in scientific form: [-]d[.ddd]e[+-]xx
    char scientific[64];
    const char* const end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                          std::chars_format::scientific).ptr;
    const char* p = scientific;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    std::size_t count = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, count - 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int magnitude = std::abs(exponent);
        if (magnitude < 10)
            out.push_back('0');
        char text[8];
        out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, magnitude).ptr - text));
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
        return;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (count <= integerDigits) {
        out.append(digits, count);
        out.append(integerDigits - count, '0');
        out += ".0";
    } else {
        out.append(digits, integerDigits);
        out.push_back('.');
        out.append(digits + integerDigits, count - integerDigits);
    }
}

// A value that is exactly the nearest double to a decimal of at most six places, from 10^-4 up to
// 10^9, in the fixed form, without the general conversion. The decimal found with the fewest
// places is the shortest one that reads back as `value`: below 10^9 a double's neighbours are less
// than 10^-6 / 4 away, so two decimals of six or fewer places are never the same double and no
// other of as few digits exists. Answers false, having appended nothing, for every other value.
bool appendShortDecimal(std::string& out, double value) {
    static constexpr double scales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    static constexpr std::int64_t whole[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 1e9))
        return false;
    for (int places = 0; places < 7; ++places) {
        const std::int64_t scaled = std::llround(magnitude * scales[places]);
        if (static_cast<double>(scaled) / scales[places] != magnitude)
            continue;
        if (std::signbit(value))
            out.push_back('-');
        char text[24];
        const std::int64_t integer = scaled / whole[places];
        out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, integer).ptr - text));
        out.push_back('.');
        if (places == 0) {
            out.push_back('0');
            return true;
        }
        // The fraction, with its leading zeros; its last digit is not 0 (fewer places would do).
        std::int64_t fraction = scaled % whole[places];
        char digits[8];
        for (int digit = places - 1; digit >= 0; --digit) {
            digits[digit] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        out.append(digits, static_cast<std::size_t>(places));
        return true;
    }
    return false;
}

} // namespace

void appendReal(std::string& out, double value) {
#ifdef QT_NO_DEBUG
    if (!appendShortDecimal(out, value))
        appendShortest(out, value);
#else
    // Both ways must agree wherever the short one answers.
    std::string shortDecimal;
    const std::size_t before = out.size();
    appendShortest(out, value);
    if (appendShortDecimal(shortDecimal, value) && out.compare(before, std::string::npos, shortDecimal) != 0)
        qFatal("appendReal: %s differs from %s", shortDecimal.c_str(), out.c_str() + before);
#endif
}

std::string formatReal(double value) {
    std::string out;
    appendReal(out, value);
    return out;
}

QString formatRealText(double value) { return QString::fromStdString(formatReal(value)); }

std::string sqlRealLiteral(double value) {
    if (std::isnan(value))
        return "NULL";
    if (std::isinf(value))
        return value < 0 ? "-9e999" : "9e999";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 16);
    return std::string(buffer, result.ptr);
}

std::optional<double> parseReal(std::string_view text) {
    if (text.empty() || isSpace(text.front()))
        return std::nullopt;
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // strtod needs a terminated string: short texts are copied on the stack.
    char small[64];
    std::string large;
    const char* terminated;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        terminated = small;
    } else {
        large.assign(text);
        terminated = large.c_str();
    }
    char* end = nullptr;
    const double value = strtod_l(terminated, &end, cLocale());
    if (end != terminated + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseReal(QStringView text) { return parseReal(std::string_view(text.toUtf8().toStdString())); }

std::optional<long long> parseInteger(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos == text.size())
        return std::nullopt;
    for (std::size_t i = pos; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    // Accumulate negatively so the most negative value parses without overflow.
    long long value = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        int digit = text[i] - '0';
        if (__builtin_mul_overflow(value, 10LL, &value) || __builtin_sub_overflow(value, digit, &value))
            return std::nullopt;
    }
    if (!negative) {
        if (value == std::numeric_limits<long long>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<long long> parseInteger(QStringView text) {
    for (QChar c : text)
        if (c.unicode() > 0x7f)
            return std::nullopt;
    return parseInteger(std::string_view(text.toLatin1().toStdString()));
}

} // namespace orvik
