/*
 * Encodes rows of plugin values as quoted CSV or typed JSON lines and reads both forms back as
 * checked rows. PluginStreamReader takes CSV records from a CSVStream and typed lines from a
 * PluginLineReader. Its constructors consume and check the header, so each later next() can decode
 * one row and hold it against the column count found there. A typed row is first tried with a byte
 * scanner that only understands the plain form; any other text goes to the strict JSON reader,
 * which decides whether it is valid.
 */
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Database/CSVStream.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

[[noreturn]] void unsupportedFormat() { throw pluginRefusal(pluginStreamSentence::unsupportedFormat); }

PluginStreamFormat formatNamed(QStringView name) {
    if (const std::optional<PluginStreamFormat> format = pluginStreamFormat(name))
        return *format;
    unsupportedFormat();
}

// The field is enclosed whatever it holds, so commas and line breaks inside it need no treatment
// and only the quote is doubled: a"b becomes "a""b".
void appendQuoted(QByteArray& line, QByteArrayView field) {
    line.append('"');
    for (const char byte : field) {
        if (byte == '"')
            line.append('"');
        line.append(byte);
    }
    line.append('"');
}

// `fieldAt` may return a temporary QByteArray or a view, because the bytes are copied into the
// line before the temporary ends. Zero fields give a bare CR LF.
QByteArray csvLine(qsizetype count, const auto& fieldAt) {
    QByteArray line;
    for (qsizetype index = 0; index < count; ++index) {
        if (index > 0)
            line.append(',');
        appendQuoted(line, fieldAt(index));
    }
    line.append("\r\n");
    return line;
}

} // namespace

std::optional<PluginStreamFormat> pluginStreamFormat(QStringView name) {
    if (name == u"csv")
        return PluginStreamFormat::csv;
    if (name == u"typed-jsonl")
        return PluginStreamFormat::typedJsonl;
    return std::nullopt;
}

QStringView pluginStreamFormatName(PluginStreamFormat format) {
    switch (format) {
    case PluginStreamFormat::csv:
        return u"csv";
    case PluginStreamFormat::typedJsonl:
        return u"typed-jsonl";
    }
    // Reached only by a value that is none of the enumerators, since each of them returns above.
    return u"csv";
}

QString pluginStreamSentence::wrongFieldCount(std::int64_t row) {
    return QStringLiteral("Input row %1 has the wrong number of fields.").arg(row);
}

// MARK: - Header

void PluginStreamHeader::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("format", format);
    writer.member("columns", columns);
    writer.endObject();
}

QByteArray PluginStreamHeader::toJson() const { return pluginItemRules::compactJson(*this); }

PluginStreamHeader PluginStreamHeader::fromJson(const JsonReader& reader) {
    return PluginStreamHeader{reader.string(u"format"), reader.strings(u"columns")};
}

PluginStreamHeader PluginStreamHeader::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Writer

QByteArray PluginStreamEncoding::csv(const QStringList& fields) {
    return csvLine(fields.size(), [&](qsizetype index) { return fields[index].toUtf8(); });
}

QByteArray PluginStreamEncoding::csv(const QList<QByteArray>& utf8Fields) {
    // The views point into the caller's list, which outlives the call, so no field is copied on
    // its own first.
    return csvLine(utf8Fields.size(), [&](qsizetype index) { return QByteArrayView(utf8Fields[index]); });
}

QByteArray PluginStreamEncoding::header(const QStringList& columns, QStringView format) {
    return header(columns, formatNamed(format));
}

QByteArray PluginStreamEncoding::header(const QStringList& columns, PluginStreamFormat format) {
    switch (format) {
    case PluginStreamFormat::csv:
        return csv(columns);
    case PluginStreamFormat::typedJsonl: {
        QByteArray line = PluginStreamHeader{PluginStreamHeader::typedFormat.toString(), columns}.toJson();
        line.append('\n');
        return line;
    }
    }
    unsupportedFormat();
}

QByteArray PluginStreamEncoding::row(const QList<PluginSQLValue>& values, QStringView format) {
    return row(values, formatNamed(format));
}

QByteArray PluginStreamEncoding::row(const QList<PluginSQLValue>& values, PluginStreamFormat format) {
    switch (format) {
    case PluginStreamFormat::csv:
        return csvLine(values.size(), [&](qsizetype index) {
            // A NULL and an empty text both come out as "" in CSV, so the difference between them
            // is lost in this format.
            const std::optional<QByteArray>& text = values[index].value;
            return text ? QByteArrayView(*text) : QByteArrayView("");
        });
    case PluginStreamFormat::typedJsonl: {
        CompactJsonWriter writer;
        writePluginValues(writer, values);
        QByteArray line = writer.take();
        line.append('\n');
        return line;
    }
    }
    unsupportedFormat();
}

// MARK: - Reading rules

void checkPluginStreamColumns(const QStringList& columns) {
    if (columns.isEmpty() || columns.size() > pluginStreamLimits::columns)
        throw pluginRefusal(pluginStreamSentence::invalidColumns);
    QSet<QString> seen;
    seen.reserve(columns.size());
    for (const QString& name : columns) {
        // The length is counted in UTF-8 bytes and not in characters: 256 two-byte letters make
        // exactly 512 and pass, 257 are refused.
        if (name.isEmpty() || name.contains(QChar(u'\0')) ||
            name.toUtf8().size() > pluginStreamLimits::columnNameBytes)
            throw pluginRefusal(pluginStreamSentence::invalidColumns);
        // Under NFC an é written as one code point and an é written as e with a combining accent
        // are the same name and are refused as a pair. Only the set holds the normalized form; the
        // columns keep the spelling they came with.
        const QString normalized = name.normalized(QString::NormalizationForm_C);
        if (seen.contains(normalized))
            throw pluginRefusal(pluginStreamSentence::invalidColumns);
        seen.insert(normalized);
    }
}

QStringList pluginTypedStreamColumns(QByteArrayView headerLine) {
    PluginStreamHeader header = PluginStreamHeader::fromJson(headerLine);
    if (header.format != PluginStreamHeader::typedFormat)
        throw pluginRefusal(pluginStreamSentence::notTypedTransfer);
    checkPluginStreamColumns(header.columns);
    return std::move(header.columns);
}

QStringList pluginCSVStreamColumns(QStringList headerRecord) {
    checkPluginStreamColumns(headerRecord);
    return headerRecord;
}

namespace {

QList<PluginSQLValue> decodeTypedRowWithReader(QByteArrayView line) {
    // The strict reader takes only objects at the top level: the line becomes the one member of
    // an object whose key is empty, so that the reader's messages name no key. Text after the
    // array that would add members is refused by the member count (a repeated key by the reader).
    QByteArray wrapped;
    // The wrapper adds five bytes: four before the line and the closing brace after it.
    wrapped.reserve(line.size() + 5);
    wrapped.append("{\"\":");
    wrapped.append(line);
    wrapped.append('}');
    const JsonReader reader = JsonReader::parse(wrapped);
    // A line such as [],"x":1 turns into a valid object with two members once wrapped, so only
    // this count shows that something followed the array.
    if (reader.size() != 1)
        throw JsonError(QStringLiteral("The data is not valid JSON: text follows the row."));
    const QJsonArray cells = reader.array(u"");
    QList<PluginSQLValue> row;
    row.reserve(cells.size());
    for (qsizetype index = 0; index < cells.size(); ++index)
        row.append(PluginSQLValue::fromJson(cells[index], QStringLiteral("[%1]").arg(index)));
    return row;
}

} // namespace

// Moves one cursor, `at`, over the line and never goes back. After false, `cells` may hold the
// cells found before the mismatch and must not be used. After true, the views point into the bytes
// of `line`, which must stay alive and unchanged as long as the cells are read.
bool scanPlainPluginTypedRow(QByteArrayView line, std::vector<PluginSQLValueView>& cells) {
    cells.clear();
    const char* at = line.data();
    const char* const end = at + line.size();
    // Either consumes the whole literal or leaves the cursor where it was, which lets an optional
    // part be tried without undoing anything. The remaining length is compared first, so memcmp
    // never reads past the end.
    const auto take = [&](std::string_view literal) {
        if (static_cast<std::size_t>(end - at) < literal.size() || std::memcmp(at, literal.data(), literal.size()) != 0)
            return false;
        at += literal.size();
        return true;
    };
    // The bytes up to the closing quote, none of them a backslash or a control character.
    const auto plainString = [&](QByteArrayView& into) {
        const char* const start = at;
        for (; at < end; ++at) {
            const auto byte = static_cast<unsigned char>(*at);
            if (byte == '"') {
                into = QByteArrayView(start, at - start);
                ++at;
                return true;
            }
            if (byte == '\\' || byte < 0x20)
                return false;
        }
        return false;
    };
    // One check of the whole line covers every cell, because the scan cuts strings only at ASCII
    // quotes and these never occur inside a multi-byte sequence.
    if (!isStrictUtf8(line) || !take("["))
        return false;
    // The empty row is complete here only if the line ends with the bracket; even a carriage
    // return after it gives false.
    if (take("]"))
        return at == end;
    for (;;) {
        QByteArrayView type;
        QByteArrayView value;
        if (!take("{\"type\":\"") || !plainString(type))
            return false;
        // For {"type":"null"} this literal does not match, the cursor stays, and the closing brace
        // is taken next, so the cell has no value. With "value":"" the cell has an empty value
        // instead, which is not the same.
        const bool hasValue = take(",\"value\":\"");
        if ((hasValue && !plainString(value)) || !take("}"))
            return false;
        cells.push_back(PluginSQLValueView{type, hasValue ? std::optional<QByteArrayView>(value) : std::nullopt});
        // After a comma the loop demands another cell, so a trailing comma before the bracket
        // gives false.
        if (take(","))
            continue;
        return take("]") && at == end;
    }
}

// Tries the scanner first and hands everything it turns down to the strict reader. Being turned
// down does not make a line invalid: a space between cells or an escaped quote is enough. Both
// paths must give equal rows for the same text.
QList<PluginSQLValue> decodePluginTypedStreamRow(QByteArrayView line) {
    std::vector<PluginSQLValueView> cells;
    if (scanPlainPluginTypedRow(line, cells)) {
        QList<PluginSQLValue> row;
        row.reserve(static_cast<qsizetype>(cells.size()));
        // The cells are copied out of the line here, so the returned row does not depend on it.
        for (const PluginSQLValueView& cell : cells)
            row.append(PluginSQLValue{QString::fromUtf8(cell.type),
                                      cell.value ? std::optional<QByteArray>(cell.value->toByteArray()) : std::nullopt});
        // In builds with assertions, each row from the scanner is decoded again by the strict
        // reader and compared. A change to one path that the other does not follow shows up here.
        Q_ASSERT(row == decodeTypedRowWithReader(line));
        return row;
    }
    return decodeTypedRowWithReader(line);
}

// An empty field becomes an empty text and not NULL, so a NULL that was written as CSV comes back
// as text.
QList<PluginSQLValue> pluginCSVStreamRow(const QStringList& record) {
    QList<PluginSQLValue> row;
    row.reserve(record.size());
    for (const QString& field : record)
        row.append(PluginSQLValue{QStringLiteral("text"), field.toUtf8()});
    return row;
}

void checkPluginStreamRow(const QList<PluginSQLValue>& row, qsizetype columnCount, std::int64_t rowNumber) {
    // The width is compared before any cell is looked at, so a row that breaks both rules is
    // reported by its row number.
    if (row.size() != columnCount)
        throw DatabaseError(pluginStreamSentence::wrongFieldCount(rowNumber), 1);
    for (const PluginSQLValue& value : row) {
        // The text limit is applied before conversion, so an oversized text is refused without
        // being decoded. It leaves room for a full blob: 65,536 bytes in base64 are 21,846 groups
        // of four characters, which makes 87,384.
        if (value.value && (value.value->size() > pluginStreamLimits::cellTextBytes || value.type == u"null"))
            throw pluginRefusal(pluginStreamSentence::invalidCell);
        // The value's own bytes count, as the export counts them, so every exported cell of up
        // to 64 KiB reads back.
        const SQLiteValue converted = value.sqlite();
        // A plain text of 70,000 bytes passes the limit on the value text above and is refused by
        // this one.
        if (converted.bytes().size() > pluginStreamLimits::cellValueBytes)
            throw pluginRefusal(pluginStreamSentence::invalidCell);
    }
}

// MARK: - Line reader

PluginLineReader::PluginLineReader(FileDescriptor file, QString path) : file_(std::move(file)) {
    // The function captures the descriptor's number and not a reference to file_, so it still
    // works after the reader has been moved. The number is good only while file_ owns it, so the
    // two members must travel together.
    read_ = [fd = file_.get(), path = std::move(path)](char* into, qsizetype capacity) -> qsizetype {
        for (;;) {
            const ssize_t count = ::read(fd, into, static_cast<std::size_t>(capacity));
            if (count >= 0)
                return static_cast<qsizetype>(count);
            if (errno != EINTR)
                throw FileError::fromErrno(errno, QStringLiteral("read"), path);
        }
    };
}

// file_ stays empty here; whatever `read` captures must live as long as the reader.
PluginLineReader::PluginLineReader(ReadFunction read) : read_(std::move(read)) {}

PluginLineReader PluginLineReader::open(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, so that
    // the type check below gets to refuse it.
    FileDescriptor file(::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    struct stat status {};
    // The type is asked of the open descriptor and not of the path, so the file examined is the
    // one that is read.
    if (::fstat(file.get(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("examine"), path);
    if (!S_ISREG(status.st_mode))
        throw DatabaseError(QStringLiteral("Choose a regular input file, not a link."), 1);
    return PluginLineReader(std::move(file), path);
}

PluginLineReader::PluginLineReader(PluginLineReader&&) noexcept = default;
PluginLineReader& PluginLineReader::operator=(PluginLineReader&&) noexcept = default;
PluginLineReader::~PluginLineReader() = default;

// Looks for a line feed in the buffer, and reads another chunk only when there is none. For the
// source "ab", line feed, "cd", the first call returns "ab" and leaves start_ at 3. The second
// finds no feed, moves "cd" to the front, reads 0 bytes, sets ended_ and returns "cd" on the next
// turn. The third returns none.
std::optional<QByteArray> PluginLineReader::next() {
    for (;;) {
        CancellationToken::checkCurrent();
        // The search resumes behind the bytes already searched, so a long line arriving in many
        // chunks is not searched from its beginning each time.
        const qsizetype feed = buffer_.indexOf('\n', start_ + scanned_);
        if (feed >= 0) {
            const qsizetype length = feed - start_;
            // Needed besides the check further down, because one chunk can both exceed the limit
            // and bring the line feed: 1,048,576 kept bytes are still allowed to read on, and ten
            // more before the feed make the line too long.
            if (length > pluginStreamLimits::lineBytes)
                throw pluginRefusal(pluginStreamSentence::lineTooLong);
            QByteArray line = buffer_.sliced(start_, length);
            start_ = feed + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size() - start_;
        // A line that can no longer fit is refused before its end is read.
        if (scanned_ > pluginStreamLimits::lineBytes)
            throw pluginRefusal(pluginStreamSentence::lineTooLong);
        if (ended_) {
            // A source that ends with a line feed leaves nothing over here, so no extra empty line
            // is returned for it.
            if (scanned_ == 0)
                return std::nullopt;
            QByteArray line = buffer_.sliced(start_);
            buffer_.clear();
            start_ = 0;
            scanned_ = 0;
            return line;
        }
        // Only the unfinished line is kept before reading on.
        if (start_ > 0) {
            // scanned_ counts from start_, so it stays right when the finished bytes in front are
            // dropped.
            buffer_.remove(0, start_);
            start_ = 0;
        }
        const qsizetype kept = buffer_.size();
        buffer_.resize(kept + pluginStreamLimits::readChunkBytes);
        const qsizetype count = read_(buffer_.data() + kept, pluginStreamLimits::readChunkBytes);
        // Cuts off the part of the chunk that was not filled, so that the search never sees bytes
        // that were not read. The clamp keeps the size within the buffer even if a supplied
        // function returns a count outside its range.
        buffer_.resize(kept + std::clamp<qsizetype>(count, 0, pluginStreamLimits::readChunkBytes));
        // The end is only noted here; the loop turns once more so that an unfinished last line is
        // still returned.
        if (count <= 0)
            ended_ = true;
    }
}

// MARK: - Stream reader

PluginStreamReader::PluginStreamReader(const QString& path, PluginStreamFormat format) : format_(format) {
    switch (format) {
    case PluginStreamFormat::csv: {
        CSVOptions options;
        options.delimiter = ',';
        options.header = true;
        options.encoding = CSVEncoding::utf8;
        csv_ = std::make_unique<CSVStream>(path, options, pluginStreamLimits::columns,
                                           pluginStreamLimits::csvFieldBytes, pluginStreamLimits::csvRecordBytes);
        std::optional<QStringList> header = csv_->next();
        if (!header)
            throw pluginRefusal(pluginStreamSentence::missingCSVHeader);
        columns_ = pluginCSVStreamColumns(std::move(*header));
        return;
    }
    case PluginStreamFormat::typedJsonl:
        lines_.emplace(PluginLineReader::open(path));
        break;
    }
    // Only the typed format arrives here, with lines_ filled; the CSV case has returned.
    const std::optional<QByteArray> header = lines_->next();
    if (!header)
        throw pluginRefusal(pluginStreamSentence::missingTypedHeader);
    columns_ = pluginTypedStreamColumns(*header);
}

PluginStreamReader::PluginStreamReader(PluginLineReader lines)
    : format_(PluginStreamFormat::typedJsonl), lines_(std::move(lines)) {
    const std::optional<QByteArray> header = lines_->next();
    if (!header)
        throw pluginRefusal(pluginStreamSentence::missingTypedHeader);
    columns_ = pluginTypedStreamColumns(*header);
}

// Defined here because the header only declares CSVStream, and deleting csv_ needs the complete
// type.
PluginStreamReader::~PluginStreamReader() = default;

std::optional<QList<PluginSQLValue>> PluginStreamReader::next() {
    QList<PluginSQLValue> row;
    // The constructors fill exactly one of csv_ and lines_, so without the first the second can be
    // used unchecked.
    if (csv_) {
        std::optional<QStringList> record = csv_->next();
        if (!record)
            return std::nullopt;
        row = pluginCSVStreamRow(*record);
    } else {
        const std::optional<QByteArray> line = lines_->next();
        if (!line)
            return std::nullopt;
        row = decodePluginTypedStreamRow(*line);
    }
    // The row is numbered before it is counted, and counted only once accepted: if the third row
    // has the wrong width, the error names row 3 and rowCount() stays at 2.
    checkPluginStreamRow(row, columns_.size(), rows_ + 1);
    ++rows_;
    return row;
}

} // namespace orvik
