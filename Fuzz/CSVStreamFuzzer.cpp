// Reads arbitrary bytes from a file through CSVStream. The first bytes choose the delimiter, the
// encoding and the limits; the rest is the file. Reading ends or fails with code 1, and no record
// passes the column limit nor any field the field limit. When the reading succeeds with a delimiter
// that the codec can write in the chosen encoding (not a quote or a line end; ASCII for UTF-8), the
// records written by SpreadsheetCodec::encode read back as the same records, whatever line ends
// (bare CR included) the input used. Each record's bytes are the UTF-8 of its text, and the
// byte-level readings of a field (its kind for a new table's column type, the number it binds as)
// agree with the same readings of its text. A UTF-8 file reads the same with a byte-order mark put
// before it.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "OrvikCore/Database/CSVStream.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Transfer/CSVFieldKind.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace orvik;
using orvik::fuzz::require;

namespace {

constexpr qsizetype unlimited = std::numeric_limits<qsizetype>::max();
constexpr std::size_t settingsBytes = 5;
const QByteArray byteOrderMark("\xEF\xBB\xBF");

QString writeInput(const QByteArray& bytes) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input.csv"));
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot create the input file");
    require(file.write(bytes) == bytes.size(), "cannot write the input file");
    return path;
}

// The kind of a field read from its text, written as patterns.
CSVFieldKind kindOfText(const QString& text) {
    static const QRegularExpression integer(QRegularExpression::anchoredPattern(u"-?(0|[1-9][0-9]*)"));
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(u"-?(0|[1-9][0-9]*)\\.[0-9]+"));
    if (integer.match(text).hasMatch() && text != u"-0") {
        const std::optional<long long> value = parseInteger(QStringView(text));
        if (!value)
            return CSVFieldKind::text;
        constexpr long long mark = 1LL << 53;
        return *value >= mark || *value <= -mark ? CSVFieldKind::largeInteger : CSVFieldKind::integer;
    }
    bool ok = false;
    if (decimal.match(text).hasMatch() && std::isfinite(text.toDouble(&ok)) && ok)
        return CSVFieldKind::decimal;
    return CSVFieldKind::text;
}

void checkField(QByteArrayView bytes, const QString& text) {
    require(bytes == text.toUtf8(), "a field's bytes are not the UTF-8 of its text");
    require(csvFieldKind(bytes) == kindOfText(text), "a field's kind differs from its text's");
    std::optional<SQLiteValue> expected;
    if (const std::optional<long long> integer = parseInteger(QStringView(text)))
        expected = SQLiteValue::integer(*integer);
    else if (const std::optional<double> real = parseReal(QStringView(text)); real && std::isfinite(*real))
        expected = SQLiteValue::real(*real);
    const std::optional<SQLiteValue> number = SQLiteValue::typedNumber(bytes);
    require(number.has_value() == expected.has_value() && (!number || *number == *expected),
            "a field binds as another number than its text");
}

std::optional<QList<QStringList>> readAll(const QString& path, const CSVOptions& options, qsizetype maxColumns,
                                          qsizetype maxFieldBytes, qsizetype maxRowBytes) {
    CSVStream stream(path, options, maxColumns, maxFieldBytes, maxRowBytes);
    QList<QStringList> records;
    CSVRecord record;
    try {
        while (stream.next(record)) {
            QStringList texts = record.texts();
            require(!texts.isEmpty(), "a record has no field");
            require(texts.size() <= maxColumns, "a record passes the column limit");
            for (qsizetype index = 0; index < texts.size(); ++index) {
                const QString& field = texts.at(index);
                const qsizetype bytes =
                    options.encoding == CSVEncoding::utf8 ? field.toUtf8().size() : field.size();
                require(bytes <= maxFieldBytes, "a field passes the field limit");
                checkField(record.field(index), field);
            }
            records.append(std::move(texts));
        }
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "reading failed with a code other than 1");
        return std::nullopt;
    }
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < settingsBytes || size > fuzz::maxInputBytes)
        return 0;
    static constexpr std::uint8_t common[] = {',', ';', '\t', '|'};
    CSVOptions options;
    options.delimiter = data[0] & 4 ? data[1] : common[data[0] & 3];
    options.encoding = data[0] & 8 ? CSVEncoding::latin1 : CSVEncoding::utf8;
    const qsizetype maxColumns = data[2] & 0x80 ? unlimited : 1 + (data[2] & 15);
    const qsizetype maxFieldBytes = data[3] & 0x80 ? CSVStream::defaultFieldBytes : 1 + (data[3] & 0x7f);
    const qsizetype maxRowBytes = data[4] & 0x80 ? unlimited : 1 + (data[4] & 0x7f) * 4;

    const QByteArray bytes(reinterpret_cast<const char*>(data + settingsBytes),
                           static_cast<qsizetype>(size - settingsBytes));
    const std::optional<QList<QStringList>> records =
        readAll(writeInput(bytes), options, maxColumns, maxFieldBytes, maxRowBytes);
    // With the mark put before it, a UTF-8 file that has none reads the same.
    if (options.encoding == CSVEncoding::utf8 && !bytes.startsWith(byteOrderMark)) {
        const std::optional<QList<QStringList>> marked =
            readAll(writeInput(byteOrderMark + bytes), options, maxColumns, maxFieldBytes, maxRowBytes);
        require(marked == records, "the byte-order mark changes what the file reads as");
    }
    if (!records)
        return 0;

    const std::uint8_t delimiter = options.delimiter;
    const bool writable = delimiter != '"' && delimiter != '\n' && delimiter != '\r' &&
                          (options.encoding == CSVEncoding::latin1 || delimiter < 0x80);
    if (!writable)
        return 0;
    const QString text = SpreadsheetCodec::encode(*records, QChar(delimiter));
    const QByteArray encoded = options.encoding == CSVEncoding::utf8 ? text.toUtf8() : text.toLatin1();
    const std::optional<QList<QStringList>> again =
        readAll(writeInput(encoded), options, unlimited, CSVStream::defaultFieldBytes, unlimited);
    require(again.has_value(), "encoded records fail to read");
    require(*again == *records, "encoded records read back otherwise");
    return 0;
}
