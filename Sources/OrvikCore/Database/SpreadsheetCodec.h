#pragma once

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace orvik {

// Incremental parser for delimited text (tab-separated pastes, CSV). One instance parses one
// text, one character at a time. A character is one code point (a surrogate pair travels
// together) or the two-unit line end "\r\n", which counts as a single character.
class DelimitedParser {
public:
    explicit DelimitedParser(QChar separator) : delimiter(separator) {}

    // Feeds one character; returns the finished record when this character ended one.
    std::optional<QStringList> consume(QStringView character);

    // Ends the text; returns the last record if one is open. Throws DatabaseError (code 1) when
    // the text ended inside a quoted field.
    std::optional<QStringList> finish();

    QChar delimiter;         // field separator, fixed for the whole text
    bool quoted = false;     // inside a quoted field
    bool afterQuote = false; // the previous character closed a quoted field
    bool skipLF = false;     // the previous character was a lone CR that ended a record
    bool active = false;     // the current record has received at least one character
    QString field;           // the field being collected
    QStringList row;         // finished fields of the current record
};

// Turns a grid of text cells into delimited text and back.
struct SpreadsheetCodec {
    // Splits the text into records of fields. Line ends may be LF, CR or CR LF, mixed freely; a
    // final line end adds no empty record. Records keep their own lengths. Throws DatabaseError
    // (code 1) for a text that ends inside a quoted field; nothing is returned then.
    static QList<QStringList> decode(QStringView text, QChar delimiter);

    // Writes the records joined by single line feeds, with no line end after the last one.
    // Fields holding the delimiter, a line end or a double quote are quoted, and a record that is
    // one empty field is written as "" so that it survives decoding.
    static QString encode(const QList<QStringList>& records, QChar delimiter);
};

} // namespace orvik
