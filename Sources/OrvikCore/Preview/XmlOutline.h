#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// The indented outline of an XML document for the cell preview: one line per start tag, end tag
// and trimmed run of text, two spaces per level. The parser runs without namespace processing
// and without any document type: a DTD or an unresolved entity reference stops it.
namespace orvik::XmlOutline {

struct Limits {
    static constexpr std::int64_t elements = 2048;
    static constexpr int nesting = 32;
    static constexpr std::int64_t lineBytes = 65536;    // UTF-8 bytes of all lines together
    static constexpr std::int64_t pendingBytes = 65536; // UTF-8 bytes of text between two tags
};

struct Outline {
    QString root; // the name of the first element
    QString text; // the lines joined with line feeds
};

// Nothing when the document is not well formed, names a DTD, breaks a limit, or the calling
// task (CancellationToken::current()) is cancelled; the partial outline is then discarded.
std::optional<Outline> outline(QStringView document);

// An attribute value as one line in double quotes: a double quote or backslash gets a backslash,
// tab, line feed, carriage return and NUL read \t, \n, \r and \0, and other control characters
// (C0, DEL, C1, U+2028, U+2029) read \u{hex}, upper-case hex digits.
QString quoted(QStringView value);

} // namespace orvik::XmlOutline
