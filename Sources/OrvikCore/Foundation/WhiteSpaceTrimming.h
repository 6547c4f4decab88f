#pragma once

#include <QStringView>

namespace orvik {

// The white space and line breaks that titles and labels are trimmed of before they are judged
// empty: every character of the Unicode space, line separator and paragraph separator categories
// (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), the tab,
// the line breaks U+000A to U+000D and U+0085. Zero-width and format characters are not among them.
bool isTrimmedWhiteSpace(char32_t character);

// `text` without the white space and line breaks above at either end.
QStringView trimmedOfWhiteSpace(QStringView text);

// True when nothing is left of `text` once trimmed of the white space and line breaks above.
bool isBlankAfterTrimming(QStringView text);

} // namespace orvik
