#include "OrvikCore/Database/SpreadsheetCodec.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <utility>

namespace orvik {

namespace {

constexpr char16_t quote = u'"';
constexpr char16_t lineFeed = u'\n';
constexpr char16_t carriageReturn = u'\r';

bool isSingle(QStringView character, char16_t unit) noexcept {
    return character.size() == 1 && character.front() == unit;
}

bool isLineEnd(QStringView character) noexcept {
    if (character.size() == 1)
        return character.front() == lineFeed || character.front() == carriageReturn;
    return character.size() == 2 && character[0] == carriageReturn && character[1] == lineFeed;
}

// Length in UTF-16 units of the character starting at `index`: a surrogate pair and "\r\n" are
// one character each. Grapheme clusters need no joining here, since a combining mark can never
// be a delimiter, quote or line end and so lands in the same field either way.
qsizetype characterLength(QStringView text, qsizetype index) noexcept {
    const QChar first = text[index];
    if (index + 1 < text.size()) {
        const QChar second = text[index + 1];
        if ((first.isHighSurrogate() && second.isLowSurrogate())
            || (first == carriageReturn && second == lineFeed))
            return 2;
    }
    return 1;
}

// A field that begins with U+FEFF is quoted too: at the start of a file, bare, it would read as the
// file's byte-order mark and be lost.
bool needsQuoting(const QString& field, QChar delimiter) noexcept {
    if (field.startsWith(QChar(0xFEFF)))
        return true;
    for (const QChar unit : field) {
        if (unit == delimiter || unit == lineFeed || unit == carriageReturn || unit == quote)
            return true;
    }
    return false;
}

} // namespace

std::optional<QStringList> DelimitedParser::consume(QStringView character) {
    if (skipLF) {
        skipLF = false;
        if (isSingle(character, lineFeed))
            return std::nullopt; // the LF of a CR LF that was fed one unit at a time
    }
    active = true;

    if (quoted) {
        if (isSingle(character, quote)) {
            quoted = false;
            afterQuote = true;
        } else {
            field.append(character);
        }
        return std::nullopt;
    }

    const bool isQuote = isSingle(character, quote);
    if (afterQuote && isQuote) {
        // A doubled quote inside quotes stands for one quote.
        field.append(QChar(quote));
        quoted = true;
        afterQuote = false;
        return std::nullopt;
    }
    afterQuote = false;

    // Quoting opens only at the start of a field; later a quote is an ordinary character.
    if (isQuote && field.isEmpty()) {
        quoted = true;
        return std::nullopt;
    }
    if (isSingle(character, delimiter.unicode())) {
        row.append(std::exchange(field, QString()));
        return std::nullopt;
    }
    if (isLineEnd(character)) {
        row.append(std::exchange(field, QString()));
        active = false;
        skipLF = isSingle(character, carriageReturn);
        return std::exchange(row, QStringList());
    }
    field.append(character);
    return std::nullopt;
}

std::optional<QStringList> DelimitedParser::finish() {
    if (quoted)
        throw DatabaseError(QStringLiteral("The CSV contains an unterminated quoted field."), 1);
    if (!active && row.isEmpty() && field.isEmpty())
        return std::nullopt; // the text was empty or ended with a line end
    row.append(std::exchange(field, QString()));
    return std::exchange(row, QStringList());
}

QList<QStringList> SpreadsheetCodec::decode(QStringView text, QChar delimiter) {
    DelimitedParser parser(delimiter);
    QList<QStringList> records;
    for (qsizetype index = 0; index < text.size();) {
        const qsizetype length = characterLength(text, index);
        if (std::optional<QStringList> record = parser.consume(text.mid(index, length)))
            records.append(std::move(*record));
        index += length;
    }
    if (std::optional<QStringList> record = parser.finish())
        records.append(std::move(*record));
    return records;
}

QString SpreadsheetCodec::encode(const QList<QStringList>& records, QChar delimiter) {
    qsizetype estimate = 0;
    for (const QStringList& record : records) {
        estimate += record.size() + 1;
        for (const QString& field : record)
            estimate += field.size();
    }
    QString text;
    text.reserve(estimate + estimate / 16 + 2);

    bool firstRecord = true;
    for (const QStringList& record : records) {
        if (!firstRecord)
            text.append(QChar(lineFeed));
        firstRecord = false;

        // Written bare, a lone empty field would be an empty line, which reads back as no record
        // at the end of the text. Quoted, it reads back as one empty field wherever it stands.
        if (record.size() == 1 && record.front().isEmpty()) {
            text.append(u"\"\"");
            continue;
        }
        bool firstField = true;
        for (const QString& field : record) {
            if (!firstField)
                text.append(delimiter);
            firstField = false;
            if (!needsQuoting(field, delimiter)) {
                text.append(field);
                continue;
            }
            text.append(QChar(quote));
            for (const QChar unit : field) {
                if (unit == quote)
                    text.append(QChar(quote));
                text.append(unit);
            }
            text.append(QChar(quote));
        }
    }
    return text;
}

} // namespace orvik
