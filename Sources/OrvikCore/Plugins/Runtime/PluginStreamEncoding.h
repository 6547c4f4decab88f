#pragma once

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvik {

class CSVStream;
class CompactJsonWriter;
class JsonReader;

// The two streamed row formats in which whole tables travel between the open database and files:
//
// - typed JSON Lines ("typed-jsonl"): a header line {"format":"orvik-sqlite-jsonl-1","columns":[...]},
//   then one compact JSON array of typed values per line; every line ends with a line feed;
// - the CSV stream form ("csv"): every field in double quotes (inner quotes doubled), fields
//   separated by commas, every line ended by CR LF; the first line names the columns, values are
//   their value texts (NULL as the empty field), and rows read back as text only.
//
// Writing checks no limits (exporters bound what they write). Reading applies the header, column,
// row and cell rules below and stops at the first failure. Refusals are DatabaseError code 1 with
// the sentences in `pluginStreamSentence`; errors of the JSON reader (JsonError), of CSVStream, of
// PluginSQLValue::sqlite() and of the file system pass through unchanged.

enum class PluginStreamFormat { csv, typedJsonl };

// "csv" or "typed-jsonl" (exactly), or none for any other text.
std::optional<PluginStreamFormat> pluginStreamFormat(QStringView name);
QStringView pluginStreamFormatName(PluginStreamFormat format);

namespace pluginStreamLimits {
inline constexpr qsizetype columns = 64;
inline constexpr qsizetype columnNameBytes = 512;
// A typed JSON Lines line, without its line feed (a CR before it counts).
inline constexpr qsizetype lineBytes = 1048576;
// The CSVStream limits of a CSV transfer.
inline constexpr qsizetype csvFieldBytes = 65536;
inline constexpr qsizetype csvRecordBytes = 1048576;
// A value text (the base64 length of 64 KiB) and a converted text's or blob's bytes.
inline constexpr qsizetype cellTextBytes = 87384;
inline constexpr qsizetype cellValueBytes = 65536;
// Bytes the line reader asks of its source at a time.
inline constexpr qsizetype readChunkBytes = 65536;
} // namespace pluginStreamLimits

namespace pluginStreamSentence {
inline constexpr QStringView unsupportedFormat = u"Unsupported streaming format.";
inline constexpr QStringView lineTooLong = u"JSONL row exceeds 1 MiB.";
inline constexpr QStringView missingTypedHeader = u"Typed JSONL needs a format header.";
inline constexpr QStringView notTypedTransfer =
    u"Not a Orvik typed JSONL transfer. Use the custom JSONL importer for object-per-line JSON.";
inline constexpr QStringView missingCSVHeader = u"CSV needs a header row.";
inline constexpr QStringView invalidColumns = u"Use 1–64 distinct, nonempty columns with names up to 512 bytes.";
inline constexpr QStringView invalidCell = u"Input cell exceeds 64 KiB or has an invalid type.";
// "Input row {n} has the wrong number of fields." for the row numbered `row` (1 = first after the header).
QString wrongFieldCount(std::int64_t row);
} // namespace pluginStreamSentence

// The header line of a typed JSON Lines transfer.
struct PluginStreamHeader {
    static constexpr QStringView typedFormat = u"orvik-sqlite-jsonl-1";

    QString format;
    QStringList columns;

    // {"format":...,"columns":[...]}
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Both keys required with their JSON types; other keys ignored. Throws JsonError.
    static PluginStreamHeader fromJson(const JsonReader& reader);
    static PluginStreamHeader fromJson(QByteArrayView text);

    friend bool operator==(const PluginStreamHeader&, const PluginStreamHeader&) = default;
};

// The writer. Lines are UTF-8 bytes, terminator included.
namespace PluginStreamEncoding {
// One CSV line: each field quoted (inner quotes doubled), joined by commas, ended by CR LF.
QByteArray csv(const QStringList& fields);
QByteArray csv(const QList<QByteArray>& utf8Fields);
// The first line of a stream: the CSV line of the names, or a PluginStreamHeader's JSON and a
// line feed. Another format text throws "Unsupported streaming format.".
QByteArray header(const QStringList& columns, QStringView format);
QByteArray header(const QStringList& columns, PluginStreamFormat format);
// One row: the CSV line of the value texts (NULL as empty), or the JSON array of the values and a
// line feed (a JsonError for a value that is not UTF-8 passes through). Another format text
// throws "Unsupported streaming format.".
QByteArray row(const QList<PluginSQLValue>& values, QStringView format);
QByteArray row(const QList<PluginSQLValue>& values, PluginStreamFormat format);
} // namespace PluginStreamEncoding

// MARK: - Reading rules, one step each (PluginStreamReader applies them in order)

// The column rules: 1 to 64 names, none equal to another under NFC (case counts), each non-empty,
// without NUL and at most 512 UTF-8 bytes. Throws the columns sentence.
void checkPluginStreamColumns(const QStringList& columns);
// A typed JSON Lines header line: decoded as a PluginStreamHeader (JsonError passes through), the
// format tag compared exactly, the column rules applied. Returns the columns.
QStringList pluginTypedStreamColumns(QByteArrayView headerLine);
// The first CSV record (the stream has left out the file's byte-order mark): the column rules
// applied.
QStringList pluginCSVStreamColumns(QStringList headerRecord);
// One typed JSON Lines row line decoded as a JSON array of PluginSQLValue with the strict JSON
// reader (an empty line fails there too). Not yet checked against the row rules.
QList<PluginSQLValue> decodePluginTypedStreamRow(QByteArrayView line);
// The cells of a row line exactly as the compact writer writes it with no escape in any string
// ([{"type":"…","value":"…"},{"type":"null"},…], the form of every row the host spools unless a
// value needs escaping), viewing `line`, into `cells` (emptied first). False for any other text,
// which then needs decodePluginTypedStreamRow; when true, that gives the same values.
bool scanPlainPluginTypedRow(QByteArrayView line, std::vector<PluginSQLValueView>& cells);
// One CSV record as text values, in field order.
QList<PluginSQLValue> pluginCSVStreamRow(const QStringList& record);
// The row rules for the row numbered `rowNumber` (1 for the first row after the header): exactly
// `columnCount` values, then for each value: a value text of at most 87,384 bytes and never on a
// "null" value, a successful PluginSQLValue::sqlite() (its failure passes through), and at most
// 65,536 bytes of converted text or blob (the most a streamed export writes in one cell).
void checkPluginStreamRow(const QList<PluginSQLValue>& row, qsizetype columnCount, std::int64_t rowNumber);

// MARK: - Line reader

// Splits a typed JSON Lines source into lines, reading 64 KiB at a time and never holding more
// than one line (at most 1 MiB) plus one chunk. Each call to next() first checks the calling
// task's cancellation (CancellationToken::checkCurrent()).
class PluginLineReader {
public:
    // Reads up to `capacity` bytes into `into`; returns the count, 0 at the end of the input.
    // Throws on a read failure. Short reads are fine.
    using ReadFunction = std::function<qsizetype(char* into, qsizetype capacity)>;

    // Reads from an open descriptor, which the reader owns and closes (a failure to close is
    // ignored). Interrupted reads are retried; other read failures throw FileError naming `path`.
    explicit PluginLineReader(FileDescriptor file, QString path = {});
    // Reads through `read` (tests and fuzzing feed bytes without a file).
    explicit PluginLineReader(ReadFunction read);
    // Opens `path` read-only without following a last-component link; anything but a regular
    // file is refused ("Choose a regular input file, not a link."), open failures are FileErrors.
    static PluginLineReader open(const QString& path);

    PluginLineReader(PluginLineReader&&) noexcept;
    PluginLineReader& operator=(PluginLineReader&&) noexcept;
    ~PluginLineReader();

    // The next line without its line feed (a CR before it stays), an empty line as empty bytes,
    // and a last line without a line feed as a line; none at the end. A line, or an unfinished
    // line, over 1,048,576 bytes throws "JSONL row exceeds 1 MiB.". Throws Cancelled when the
    // calling task is cancelled. Not to be used again after it has thrown.
    std::optional<QByteArray> next();

private:
    FileDescriptor file_;
    ReadFunction read_;
    QByteArray buffer_;
    qsizetype start_ = 0;   // bytes of buffer_ before this were already returned
    qsizetype scanned_ = 0; // bytes of buffer_ from start_ known to hold no line feed
    bool ended_ = false;
};

// MARK: - Stream reader

// Reads one staged transfer file in either format: the constructor reads and checks the header,
// next() returns each further row checked against the row rules. The reader owns its source: for
// "csv" a CSVStream (comma, header on, UTF-8, 64 fields, 65,536 bytes per field, 1,048,576 bytes
// per record) that it opens on `path`; for "typed-jsonl" a PluginLineReader. The staging code
// therefore opens nothing itself; it only encodes and stores the rows it is given.
//
// Every failure throws (the sentences above, or the JsonError / CSVStream / file errors passing
// through); the reader is not to be used again after it has thrown. Cancellation of the calling
// task is checked at least once per row and per 64 KiB chunk.
class PluginStreamReader {
public:
    PluginStreamReader(const QString& path, PluginStreamFormat format);
    // A typed JSON Lines transfer from any line source.
    explicit PluginStreamReader(PluginLineReader lines);
    ~PluginStreamReader();
    PluginStreamReader(const PluginStreamReader&) = delete;
    PluginStreamReader& operator=(const PluginStreamReader&) = delete;

    PluginStreamFormat format() const noexcept { return format_; }
    // The checked column names, in row order.
    const QStringList& columns() const noexcept { return columns_; }
    // The next checked row (exactly one value per column; for CSV every value is "text"), or none
    // at the end of the input.
    std::optional<QList<PluginSQLValue>> next();
    // Rows returned so far.
    std::int64_t rowCount() const noexcept { return rows_; }

private:
    PluginStreamFormat format_;
    std::unique_ptr<CSVStream> csv_;
    std::optional<PluginLineReader> lines_;
    QStringList columns_;
    std::int64_t rows_ = 0;
};

} // namespace orvik
