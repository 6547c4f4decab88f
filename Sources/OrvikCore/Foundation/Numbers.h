#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// Shortest decimal text that reads back as the same double. Whole numbers keep one fractional
// digit ("1.0"); magnitudes below 1e-4 or from 1e16 up use exponent form ("1e-05", "1.5e+16").
// Non-finite values give "inf", "-inf" and "nan".
std::string formatReal(double value);
// Appends formatReal(value) to `out`, without a string of its own.
void appendReal(std::string& out, double value);
QString formatRealText(double value);

// Literal for generated SQL: 17 significant digits, so SQLite reads back the identical double.
std::string sqlRealLiteral(double value);

// Parses the whole text as strtod does in the C locale (optional sign, decimal or hexadecimal
// significand, optional exponent, "inf"/"nan" words). No leading white space, nothing left over.
std::optional<double> parseReal(std::string_view text);
std::optional<double> parseReal(QStringView text);

// Parses the whole text as a base-10 signed 64-bit integer: optional "+" or "-", one or more
// ASCII digits, no overflow.
std::optional<long long> parseInteger(std::string_view text);
std::optional<long long> parseInteger(QStringView text);

} // namespace orvik
