/*
 * Turns the rows of a table or view into a CSV, JSON or SQL file that appears at its destination
 * only after it has been written in full. exportNow vets the destination, opens the database
 * read-only and gives publishFile a callback that fills a staging file. The callback writes the
 * preamble, then one of three row sources steps a statement and passes each row to a single
 * RowWriter. That writer formats values into the ExportOutput buffer it shares with the preamble,
 * and the buffer must be finished before the callback returns. Values are read by schema position,
 * so each query has to yield the schema's columns in order.
 */
#include "OrvikCore/Transfer/FileTransfer.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"
#include "OrvikCore/Database/TableQueryBuilder.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FilePublisher.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/JsonString.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvik {

namespace {

constexpr qsizetype writeBufferBytes = 65536;
constexpr char upperHex[] = "0123456789ABCDEF";
// A JSON export writes a text value's bytes as they are, but for a backslash before each double
// quote and backslash and each control character as "\u00XX" (line feed "\u000a"); column names
// take the compact writer's escapes, "/" as "\/" among them.
constexpr JsonStringEscapes valueEscapes{.solidus = false, .shortControls = false};
// SQLite keeps its write-ahead log, shared-memory index and rollback journal under these names
// beside the database, such as "data.db-wal" for "data.db". Overwriting one can lose or corrupt
// data.
constexpr const char* companionSuffixes[] = {"-wal", "-shm", "-journal"};

// The leading dot keeps the staging file out of ordinary folder listings while the export runs.
const QByteArray stagingPrefix = QByteArrayLiteral(".orvik-export-");

DatabaseError refusal(QStringView detail) { return DatabaseError(detail.toString(), 1); }

// A file that cannot be identified, for instance because it does not exist yet, counts as having
// no identity instead of failing the export.
std::optional<FileIdentity> identityOrNone(const QString& path) {
    try {
        return fileIdentity(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// The entry at the destination, without following a link; none when nothing is there.
std::optional<struct stat> destinationEntry(const QString& destination) {
    struct stat entry {};
    if (::lstat(QFile::encodeName(QFileInfo(destination).absoluteFilePath()).constData(), &entry) == 0)
        return entry;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there either.
    // Other errors, such as a denied permission, stop the export rather than pass for a free name.
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throw FileError::fromErrno(errno, QStringLiteral("inspect"), destination);
}

// An entry of another user is never replaced: the replacement would be ours.
void requireOwnEntry(const struct stat& entry) {
    if (entry.st_uid != ::geteuid())
        throw refusal(u"The destination belongs to another user. Choose another file.");
}

// Refuses a destination that names, points to or is the same file as the database or one of its
// companion files, one inside the snapshot store or anywhere else in Orvik's own data folder, and
// an entry of another user.
void checkDestination(const QString& database, const QString& destination) {
    const QString databasePath = resolvedPath(database);
    // The entry itself, and the file a link there leads to.
    const QStringList destinationPaths{resolvedEntryPath(destination), resolvedPath(destination)};
    // Comparing paths also protects companion files that do not exist at the moment, such as a
    // "-wal" that SQLite will create later and that has no identity to compare yet.
    for (const QString& path : destinationPaths) {
        bool companion = path == databasePath;
        for (const char* suffix : companionSuffixes)
            companion = companion || path == databasePath + QLatin1String(suffix);
        if (companion)
            throw refusal(u"Choose an export destination other than the open database or its companion files.");
    }

    // A second hard link to the database has another path but the same identity, which the path
    // comparison above cannot see. A destination without an identity skips this block.
    if (const std::optional<FileIdentity> target = identityOrNone(destination)) {
        if (identityOrNone(database) == target)
            throw refusal(u"The export destination is the open database.");
        // A missing companion yields none, which never equals the target, as that holds a value
        // here.
        for (const char* suffix : companionSuffixes)
            if (identityOrNone(databasePath + QLatin1String(suffix)) == target)
                throw refusal(u"Choose an export destination other than the open database or its companion files.");
    }

    // Both paths are tested, so a link inside a protected folder is refused as well as a link
    // elsewhere that leads into one.
    for (const QString& path : destinationPaths) {
        if (SnapshotService::isManagedSnapshot(path))
            throw refusal(u"Historical snapshots cannot be overwritten.");
        if (liesBelowFolder(path, dataFolder()))
            throw refusal(u"Orvik's own data folder cannot hold exports.");
    }
    if (const std::optional<struct stat> entry = destinationEntry(destination))
        requireOwnEntry(*entry);
}

// The output of one export into its staging file: it goes through a 64 KiB buffer, the
// cancellation of the running task is checked before each full buffer is written, and the test
// hook sees the descriptor before every write.
class ExportOutput {
public:
    // Keeps references to the staged file and the hook, so both must outlive this object. An empty
    // hook is allowed and is skipped at each write.
    ExportOutput(const StagedFile& file, const std::function<void(int)>& beforeWrite)
        : file_(file), beforeWrite_(beforeWrite), buffer_(std::make_unique<char[]>(writeBufferBytes)) {}

    ExportOutput(const ExportOutput&) = delete;
    ExportOutput& operator=(const ExportOutput&) = delete;

    // A full buffer is written when the next byte arrives, not when it fills up. Output of exactly
    // 65536 bytes therefore waits for finish().
    void put(char byte) {
        if (used_ == writeBufferBytes)
            flushFull();
        buffer_[used_++] = byte;
    }

    // Splits input across buffers as needed: with 65530 bytes used and 10 to add, it copies 6,
    // writes the buffer out, then copies the other 4. A size of zero or less copies nothing, so
    // the pointer is not read then.
    void append(const char* bytes, qsizetype size) {
        while (size > 0) {
            if (used_ == writeBufferBytes)
                flushFull();
            const qsizetype take = std::min(size, writeBufferBytes - used_);
            std::memcpy(buffer_.get() + used_, bytes, static_cast<size_t>(take));
            used_ += take;
            bytes += take;
            size -= take;
        }
    }
    void append(QByteArrayView bytes) { append(bytes.data(), bytes.size()); }
    void append(std::string_view bytes) { append(bytes.data(), static_cast<qsizetype>(bytes.size())); }

    // Writes what waits.
    void finish() { writeBuffer(); }

private:
    // Checking here ties the check to output volume, which covers a single huge value that spans
    // many buffers; the row loops check only between rows.
    void flushFull() {
        CancellationToken::checkCurrent();
        writeBuffer();
    }

    void writeBuffer() {
        if (used_ == 0)
            return;
        if (beforeWrite_)
            beforeWrite_(file_.descriptor());
        writeAll(file_.descriptor(), QByteArrayView(buffer_.get(), used_), file_.stagingPath());
        // Reset only after the write has succeeded, as the same storage is then filled again from
        // its start.
        used_ = 0;
    }

    const StagedFile& file_;
    const std::function<void(int)>& beforeWrite_;
    std::unique_ptr<char[]> buffer_;
    qsizetype used_ = 0;
};

// Writes rows of one format; values are read straight from the statement by schema position.
class RowWriter {
public:
    // Works out once what would otherwise be repeated for each row: the column positions, the
    // encoded JSON keys or the start of the INSERT statement.
    RowWriter(ExportOutput& file, const TableSchema& schema, ExportFormat format)
        : file_(file), format_(format) {
        // SQLite refuses explicit values for generated columns, so a script leaves them out, while
        // CSV and JSON keep them. With columns a, b (generated) and c, SQL gets positions 0 and 2,
        // which still index the full row that the statement returns.
        for (qsizetype i = 0; i < schema.columns.size(); ++i)
            if (format != ExportFormat::sql || !schema.columns[i].generated)
                columns_.push_back(static_cast<int>(i));
        if (format == ExportFormat::json) {
            for (int column : columns_) {
                CompactJsonWriter key;
                key.string(QByteArrayView(schema.columns[column].name.toUtf8()));
                jsonKeys_.push_back(key.take());
            }
        } else if (format == ExportFormat::sql) {
            QStringList names;
            for (int column : columns_)
                names.append(quoteIdentifier(schema.columns[column].name));
            insertPrefix_ = (QStringLiteral("INSERT INTO ") + quoteIdentifier(schema.object.name) + QStringLiteral(" (") +
                             names.join(u',') + QStringLiteral(") VALUES ("))
                                .toUtf8();
        }
    }

    std::int64_t rows() const noexcept { return rows_; }

    // The statement must be standing on a row, that is, its last step returned one. The row counts
    // once all its values are in the buffer, which may be before they reach the file.
    void write(sqlite3_stmt* statement, const FileTransfer::Progress& progress) {
        switch (format_) {
        case ExportFormat::csv:
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (i > 0)
                    file_.put(',');
                writeValue(statement, columns_[i]);
            }
            file_.append("\r\n", 2);
            break;
        case ExportFormat::json:
            // The separator goes before each row but the first, so the writer need not know which
            // row is the last.
            if (rows_ > 0)
                file_.append(",\n", 2);
            file_.put('{');
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (i > 0)
                    file_.put(',');
                file_.append(QByteArrayView(jsonKeys_[i]));
                file_.put(':');
                writeValue(statement, columns_[i]);
            }
            file_.put('}');
            break;
        case ExportFormat::sql:
            file_.append(QByteArrayView(insertPrefix_));
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (i > 0)
                    file_.put(',');
                writeValue(statement, columns_[i]);
            }
            file_.append(");\n", 3);
            break;
        }
        ++rows_;
        // With 1250 rows this reports 500 and 1000, and exportNow reports the final 1250. An empty
        // callback is skipped.
        if (rows_ % FileTransfer::progressInterval == 0 && progress)
            progress(rows_);
    }

private:
    // Chooses by the type of the stored value and not by the column's declared type, since a
    // SQLite column can hold mixed types. The type is asked for before any value is read, because
    // it is undefined after a conversion.
    void writeValue(sqlite3_stmt* statement, int column) {
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: {
            // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the
            // conversion always fits.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(statement, column)).ptr;
            file_.append(digits, end - digits);
            return;
        }
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(statement, column);
            // JSON has no infinity, so it gets null. The other formats get 9e999, which is beyond
            // the range of a double and which SQLite reads back as infinity. NaN does not arrive
            // here, because SQLite turns it into NULL.
            if (std::isfinite(value)) {
                scratch_.clear();
                appendReal(scratch_, value);
                file_.append(std::string_view(scratch_));
            } else if (format_ == ExportFormat::json) {
                file_.append("null", 4);
            } else {
                file_.append(value > 0 ? std::string_view("9e999") : std::string_view("-9e999"));
            }
            return;
        }
        case SQLITE_TEXT: {
            // The text must be fetched before its size: this call converts the value to UTF-8 if
            // needed, and the size that follows then counts UTF-8 bytes. In a UTF-16 database the
            // opposite order could force a second conversion.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            const qsizetype size = sqlite3_column_bytes(statement, column);
            writeText(text ? text : "", text ? size : 0);
            return;
        }
        case SQLITE_BLOB: {
            // SQLite returns a null pointer for an empty BLOB, which comes out as X'' in SQL and
            // as an empty quoted string in CSV and JSON. The bytes 0A FF become X'0AFF' or "0AFF".
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            const qsizetype size = sqlite3_column_bytes(statement, column);
            if (format_ == ExportFormat::sql) {
                file_.append("X'", 2);
                writeHex(bytes, bytes ? size : 0);
                file_.put('\'');
            } else {
                file_.put('"');
                writeHex(bytes, bytes ? size : 0);
                file_.put('"');
            }
            return;
        }
        default:
            // In CSV a NULL leaves the field empty without quotes, whereas empty text is written
            // as two quotes, so the two stay distinct in the file.
            if (format_ != ExportFormat::csv)
                file_.append("null", 4);
            return;
        }
    }

    void writeText(const char* text, qsizetype size) {
        switch (format_) {
        case ExportFormat::csv: {
            file_.put('"');
            const char* end = text + size;
            // Copies up to and including each quote, then adds a second one, so a"b is written as
            // "a""b". Since every text value is quoted, commas and line breaks inside it need no
            // treatment.
            while (text < end) {
                const auto* quote = static_cast<const char*>(std::memchr(text, '"', static_cast<size_t>(end - text)));
                const char* runEnd = quote ? quote + 1 : end;
                file_.append(text, runEnd - text);
                if (quote)
                    file_.put('"');
                text = runEnd;
            }
            file_.put('"');
            return;
        }
        case ExportFormat::json:
            writeJsonString<valueEscapes>(QByteArrayView(text, size),
                                          [this](const char* bytes, qsizetype count) { file_.append(bytes, count); });
            return;
        case ExportFormat::sql:
            // Hex digits keep quotes, line breaks and NUL bytes out of the script, so no value can
            // end its literal early: it's becomes CAST(X'69742773' AS TEXT).
            file_.append("CAST(X'", 7);
            writeHex(text, size);
            file_.append("' AS TEXT)", 10);
            return;
        }
    }

    void writeHex(const char* bytes, qsizetype size) {
        for (qsizetype i = 0; i < size; ++i) {
            // A plain char may be signed, and a byte such as 0xE9 would then give a negative index
            // into the digit table.
            const auto byte = static_cast<unsigned char>(bytes[i]);
            file_.put(upperHex[byte >> 4]);
            file_.put(upperHex[byte & 0xF]);
        }
    }

    ExportOutput& file_;
    ExportFormat format_;
    // Schema positions of the exported columns. For JSON, jsonKeys_ runs parallel to it, so entry
    // i of both belongs to the same column; for other formats jsonKeys_ stays empty.
    std::vector<int> columns_;
    std::vector<QByteArray> jsonKeys_;
    QByteArray insertPrefix_;
    std::string scratch_;
    std::int64_t rows_ = 0;
};

// The maximal runs of consecutive positions, ascending: (first position, length).
std::vector<std::pair<std::int64_t, std::int64_t>> positionRuns(const QSet<int>& positions) {
    // Positions 7, 3, 4 and 5 give (3, 3) and (7, 1): 4 and 5 each equal the end of the run begun
    // at 3, while 7 does not equal 6 and starts a new one. A set holds no duplicates, which would
    // otherwise split a run.
    std::vector<int> sorted(positions.cbegin(), positions.cend());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (int position : sorted) {
        if (!runs.empty() && runs.back().first + runs.back().second == position)
            ++runs.back().second;
        else
            runs.emplace_back(position, 1);
    }
    return runs;
}

// Exports rows in ascending position, whatever order they were selected in. The positions mean
// something only for the request whose result they were taken from, as its filters and sorting
// decide which row stands where.
void writeByPositions(const std::shared_ptr<SQLiteConnection>& connection, const TableSchema& schema,
                      const BrowseRequest& request, const QSet<int>& positions, RowWriter& writer,
                      const FileTransfer::Progress& progress) {
    if (positions.isEmpty())
        throw refusal(u"Select rows to export first.");
    // One read transaction, so every run comes from the same state of the database.
    connection->execute(QByteArrayLiteral("BEGIN"));
    try {
        const BuiltQuery query = TableQueryBuilder::build(schema, request, std::nullopt, std::nullopt, false);
        const QByteArray sql = (query.sql + QStringLiteral(" LIMIT ? OFFSET ?")).toUtf8();
        for (const auto& [first, length] : positionRuns(positions)) {
            CancellationToken::checkCurrent();
            // Each run starts from a fresh copy of the query's own parameters. The length must be
            // appended before the first position, to match LIMIT ? OFFSET ?; the run (3, 3) skips
            // three rows and reads three.
            QList<SQLiteValue> parameters = query.parameters;
            parameters.append(SQLiteValue::integer(length));
            parameters.append(SQLiteValue::integer(first));
            SQLiteStatement statement = connection->prepare(sql, parameters);
            std::int64_t read = 0;
            while (statement.step()) {
                CancellationToken::checkCurrent();
                writer.write(statement.handle(), progress);
                ++read;
            }
            // LIMIT rules out extra rows, so a difference means that the result now ends before
            // the run does. Throwing here abandons the whole export instead of publishing part of
            // the selection.
            if (read != length)
                throw refusal(u"Selected rows changed or disappeared. Refresh and select them again.");
        }
    } catch (...) {
        // A failing ROLLBACK is swallowed so that the caller gets the error that stopped the
        // export.
        try {
            connection->execute(QByteArrayLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
    // The transaction only read, so there is nothing to commit, and a failure to end it does not
    // affect the rows already written.
    try {
        connection->execute(QByteArrayLiteral("ROLLBACK"));
    } catch (...) {
    }
}

// Looks up each row by its identity values and writes the values the database holds now, in the
// order of the list. An identity that matches nothing adds no row, so the count returned can be
// lower than the number selected.
void writeByIdentities(const std::shared_ptr<SQLiteConnection>& connection, const TableSchema& schema,
                       const QList<DatabaseRow>& rows, RowWriter& writer, const FileTransfer::Progress& progress) {
    // Without identity columns there is nothing to look a row up by.
    if (schema.identity.isEmpty())
        throw refusal(u"Selected-row export requires stable row identities.");
    const QByteArray sql = TableQueryBuilder::identityRowSQL(schema);
    for (const DatabaseRow& row : rows) {
        CancellationToken::checkCurrent();
        SQLiteStatement statement = connection->prepare(sql, row.identity);
        while (statement.step())
            writer.write(statement.handle(), progress);
    }
}

// A single SELECT sees one state of the database from its first step to its last, so no explicit
// transaction is needed here as it is for several runs.
void writeResult(const std::shared_ptr<SQLiteConnection>& connection, const TableSchema& schema,
                 const BrowseRequest& request, RowWriter& writer, const FileTransfer::Progress& progress) {
    const BuiltQuery query = TableQueryBuilder::build(schema, request, std::nullopt, std::nullopt, false);
    SQLiteStatement statement = connection->prepare(query.sql, query.parameters);
    while (statement.step()) {
        CancellationToken::checkCurrent();
        writer.write(statement.handle(), progress);
    }
}

void writePreamble(ExportOutput& file, const TableSchema& schema, ExportFormat format) {
    switch (format) {
    case ExportFormat::csv: {
        // Includes generated columns, just as RowWriter does for CSV, so header and rows have the
        // same number of fields.
        QStringList names;
        for (const DatabaseColumn& column : schema.columns)
            names.append(column.name);
        file.append(QByteArrayView(SpreadsheetCodec::encode({names}, u',').toUtf8()));
        file.append("\r\n", 2);
        return;
    }
    case ExportFormat::json:
        file.append("[\n", 2);
        return;
    case ExportFormat::sql:
        // SQLite does not insert into a plain view, so a script made of a view's CREATE text and
        // INSERT statements could not be replayed.
        if (schema.object.kind != u"table")
            throw refusal(u"SQL export requires a table; use CSV or JSON for a view.");
        // Text values are written as their UTF-8 bytes, which only a UTF-8 database reads as the
        // same text: the first line states the encoding and gives it to a new database.
        file.append(std::string_view("PRAGMA encoding='UTF-8';\n"));
        file.append(QByteArrayView(schema.object.sql.toUtf8()));
        file.append(";\n", 2);
        return;
    }
}

} // namespace

std::int64_t FileTransfer::exportNow(const QString& database, const TableSchema& schema, const BrowseRequest& request,
                                     const std::optional<QList<DatabaseRow>>& selected,
                                     const std::optional<QSet<int>>& selectedIndices, ExportFormat format,
                                     const QString& requested, const Progress& progress) {
    // The check, the staging file and the publication all use the one resolved entry, so they
    // agree with each other whatever links and ".." the chosen path holds.
    const QString destination = resolvedEntryPath(requested);
    // Runs before the database is opened and the staging file is created, so a refused destination
    // leaves nothing behind.
    checkDestination(database, destination);
    if (format == ExportFormat::sql) {
        // A script is read only up to a NUL: the names and the CREATE text it writes hold none.
        refuseNulCharacter(schema.object.name);
        refuseNulCharacter(schema.object.sql);
        for (const DatabaseColumn& column : schema.columns)
            refuseNulCharacter(column.name);
    }

    SQLiteConnection::Options options;
    // An export has no need to write to the database, and a read-only connection rules it out.
    options.readOnly = true;
    options.cancellation = cancellation_;
    options.singleThread = true; // only the worker's thread uses it
    const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(database, options);

    // The staging file is removed again on every failure below; the destination is touched only
    // by the final rename, which replaces whatever entry is there then (a symbolic link itself, not
    // its target), so the new file takes the permissions of the file it replaces.
    FilePublishing publishing;
    publishing.stagingPrefix = stagingPrefix;
    publishing.permissions = FilePublishing::Permissions::ofReplacedFile;
    publishing.holdStaging = true;
    publishing.replacement = FileReplacement::anyEntry();
    // checkDestination has already applied this rule, but the entry can change while rows are
    // being written, so the publisher is given it too.
    publishing.examine = requireOwnEntry;
    const auto write = [&](const StagedFile& staged) -> std::int64_t {
        // Lives only as long as the callback, like the staged file it refers to.
        ExportOutput file(staged, beforeWrite_);
        writePreamble(file, schema, format);
        RowWriter writer(file, schema, format);
        if (selectedIndices)
            writeByPositions(connection, schema, request, *selectedIndices, writer, progress);
        else if (selected)
            writeByIdentities(connection, schema, *selected, writer, progress);
        else
            writeResult(connection, schema, request, writer, progress);
        // Closes the array that writePreamble opened. With no rows the file holds just the
        // brackets and line breaks, which is still a valid empty array.
        if (format == ExportFormat::json)
            file.append("\n]\n", 3);
        // ExportOutput does not write on destruction, so without this call the last partial
        // buffer, or the whole of a small export, would be missing from the file.
        file.finish();
        return writer.rows();
    };
    FilePublished published;
    try {
        published = publishFile(destination, publishing, write);
    } catch (const FilePublishError& failure) {
        // Failures before a staging file exists share one plain message; those of later steps keep
        // their details as a FileError.
        const FilePublishError::Step step = failure.step();
        if (step == FilePublishError::Step::openFolder || step == FilePublishError::Step::createStaging)
            throw refusal(u"The export file could not be created.");
        throw FileError(failure);
    }
    // publishFile can return normally and still carry this error. Throwing it makes the export
    // fail without a final progress report or a row count.
    if (published.folderNotFlushed)
        throw *published.folderNotFlushed;

    const std::int64_t rows = published.count;
    // Comes after publication, so the total is reported only for a file that is in place, and it
    // covers counts that are not a multiple of the interval.
    if (progress)
        progress(rows);
    return rows;
}

} // namespace orvik
