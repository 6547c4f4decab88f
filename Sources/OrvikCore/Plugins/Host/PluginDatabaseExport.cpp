// Exports from the open database: the preview rows of a table, the streamed whole-table export
// and the save of a plugin exporter's text. Both saves publish through PluginExportFile.
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include <QSet>

#include <sqlite3.h>

#include <cmath>

namespace orvik {

namespace {

// The preview query asks for LIMIT 21, one row more than this, so that an extra row tells a cut
// preview from a complete one. A change to this number needs the same change in that query.
constexpr qsizetype previewRows = 20;
constexpr qsizetype pluginExportColumns = 8;
constexpr qsizetype streamingPreviewColumns = 64;
constexpr qsizetype pluginExportPreviewBytes = 32768;
constexpr qsizetype streamingPreviewBytes = 262144;
constexpr qsizetype streamColumns = 64;
constexpr std::int64_t streamRows = 10000000;
// Counted on the raw bytes SQLite holds, before any Base64 growth: a blob of exactly 65,536 bytes
// passes and becomes 87,384 characters.
constexpr qsizetype streamCellBytes = 65536;
constexpr qsizetype streamPieceBytes = 1048576;
constexpr std::int64_t streamTotalBytes = 1073741824;
constexpr double streamSeconds = 300;

// Rows between two progress calls, and also between two full session checks in the streaming loop.
constexpr std::int64_t progressInterval = 1000;
constexpr qsizetype writeChunkBytes = 262144;

DatabaseError refusal(const QString& sentence) { return DatabaseError(sentence, 1); }

// A missing lease counts as a closed one, so callers need no null check of their own.
void checkLease(const std::shared_ptr<PluginReadLifetime>& lease) {
    if (!lease || !lease->isActive())
        throw PluginReadLifetime::closedError();
}

// One cell of the current row as an export value.
PluginSQLValue exportCell(sqlite3_stmt* statement, int column) {
    // The type is asked before any value is read, because SQLite leaves it undefined once a read
    // has converted the cell.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return {QStringLiteral("integer"), QByteArray::number(qint64(sqlite3_column_int64(statement, column)))};
    case SQLITE_FLOAT: {
        const double real = sqlite3_column_double(statement, column);
        // JSON and SQL text have no plain form for infinity, so a non-finite number ends the
        // export instead of being altered. A finite one can still be refused by the capture.
        const auto value = std::isfinite(real) ? PluginSQLValue::capture(SQLiteValue::real(real)) : std::nullopt;
        if (!value)
            throw refusal(QStringLiteral("Unsupported export value."));
        return *value;
    }
    case SQLITE_TEXT: {
        // The text is fetched before its size: the fetch may convert the cell to UTF-8, and the
        // byte count must be that of the converted form.
        const auto* text = sqlite3_column_text(statement, column);
        const int size = sqlite3_column_bytes(statement, column);
        if (size > streamCellBytes)
            throw refusal(QStringLiteral("Export cell exceeds 64 KiB."));
        if (!isStrictUtf8(text, size))
            throw refusal(
                QStringLiteral("Export contains invalid UTF-8 text. Use native SQL export to preserve raw bytes."));
        // Copies the bytes, since SQLite's pointer holds only until the statement moves on or is
        // finalized.
        return {QStringLiteral("text"), QByteArray(reinterpret_cast<const char*>(text), size)};
    }
    case SQLITE_BLOB: {
        // SQLite returns a null pointer for a zero-length blob. With size 0 that gives an empty
        // Base64 value, which stays distinct from the absent value of a NULL cell.
        const void* blob = sqlite3_column_blob(statement, column);
        const int size = sqlite3_column_bytes(statement, column);
        if (size > streamCellBytes)
            throw refusal(QStringLiteral("Export cell exceeds 64 KiB."));
        return {QStringLiteral("blob"), QByteArray(static_cast<const char*>(blob), size).toBase64()};
    }
    default:
        return {QStringLiteral("null"), std::nullopt};
    }
}

// Refuses the export when the table is no longer the one its preview showed.
void checkExportSchema(SQLiteConnection& connection, const QString& table, const PluginImportTarget& target) {
    // Built once and thrown for each mismatch below, so the user gets the same advice whether the
    // table was altered, dropped or replaced.
    const DatabaseError schemaChanged = refusal(QStringLiteral("Schema changed since export preview. Review again."));
    // This counter belongs to the whole database, so a schema change to another table refuses the
    // export as well.
    SQLiteStatement version = connection.prepare(QByteArrayLiteral("PRAGMA schema_version"));
    if (!version.step())
        throw schemaChanged;
    const SQLiteValue value = version.value(0);
    if (value.kind() != SQLiteValue::Kind::Integer || value.integerValue() != target.schemaVersion)
        throw schemaChanged;
    // The stored CREATE text is compared too, as an equal counter alone does not prove the same
    // table. A view or a dropped table yields no row and is refused.
    SQLiteStatement create = connection.prepare(
        QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?"), {SQLiteValue::text(table)});
    if (!create.step())
        throw schemaChanged;
    const SQLiteValue sql = create.value(0, true);
    if (sql.kind() != SQLiteValue::Kind::Text || sql.textValue() != target.sql)
        throw schemaChanged;
}

// The current row's cells as export values.
QList<PluginSQLValue> exportRow(sqlite3_stmt* statement, int columns) {
    // Reads the row the statement stands on, so it must run after a successful step and before the
    // next one. One unsupported cell throws and the whole row is lost.
    QList<PluginSQLValue> values;
    values.reserve(columns);
    for (int column = 0; column < columns; ++column)
        values.append(exportCell(statement, column));
    return values;
}

// The pieces of a streamed export, gathered and written a few hundred kilobytes at a time, within
// the bounds of the whole export and of one piece.
class ExportPieces {
public:
    explicit ExportPieces(const PluginExportHandle& handle) : handle_(handle) {
        // Room for the fullest buffer before the first write: at most 262,143 bytes still waiting
        // plus one piece of 1,048,576.
        pending_.reserve(writeChunkBytes + streamPieceBytes);
    }

    void put(const QByteArray& piece) {
        // The piece is counted before the limits are tested and appended only after, so a refused
        // piece never reaches the buffer. Both limits are inclusive: a piece of exactly 1 MiB
        // passes. The header is put through here as well and counts towards the total.
        total_ += piece.size();
        if (piece.size() > streamPieceBytes || total_ > streamTotalBytes)
            throw refusal(QStringLiteral("Export exceeds 1 GiB total or 1 MiB per row."));
        pending_.append(piece);
        // Pieces are not split, so one write may carry more than 256 KiB: 262,143 bytes waiting
        // and a 1,000-byte row go out together as 263,143.
        if (pending_.size() >= writeChunkBytes) {
            handle_.write(pending_);
            pending_.clear();
        }
    }

    // Writes what is still gathered.
    void flush() { handle_.write(pending_); }

private:
    // Only a reference: the handle must outlive this object.
    const PluginExportHandle& handle_;
    std::int64_t total_ = 0;
    QByteArray pending_;
};

} // namespace

// The inner job returns a future of its own, and unwrap flattens the two into one. When the table
// check fails, the preview job is not started and its error reaches the caller through the same
// future.
QFuture<PluginQueryResult> PluginDatabase::exportRows(QString table, bool streaming) {
    // The table check runs as its own job on the actor; the preview follows it.
    return importTarget(table)
        .then(QtFuture::Launch::Sync,
              [this, table, streaming](const PluginImportTarget&) {
                  return executor_.run([this, table, streaming] {
                      PluginQueryResult result =
                          query(QStringLiteral("SELECT * FROM ") + quoteIdentifier(table) + QStringLiteral(" LIMIT 21"), {},
                                false);
                      // A table of 20 rows comes back whole; one of 21 or more is cut to 20 and
                      // marked truncated.
                      if (result.rows.size() > previewRows) {
                          result.rows.resize(previewRows);
                          result.truncated = true;
                      }
                      result.validateInspectorResult();
                      const qsizetype columns = streaming ? streamingPreviewColumns : pluginExportColumns;
                      const qsizetype bytes = streaming ? streamingPreviewBytes : pluginExportPreviewBytes;
                      // The set drops repeated names, so columns "id" and "id" give 1 against 2
                      // and are refused. The size is that of the JSON after the cut to 20 rows.
                      if (result.columns.size() > columns ||
                          QSet<QString>(result.columns.begin(), result.columns.end()).size() != result.columns.size() ||
                          result.toJson().size() > bytes)
                          throw refusal(QStringLiteral("Plugin exports support up to eight columns and 32 KiB of "
                                                       "preview data. Use native Export for larger data."));
                      return result;
                  });
              })
        .unwrap();
}

// Runs in three stages: a first check of session, lease and cancellation, the table check, then
// the copy in one job on the actor. The future gives the number of rows written. The target is the
// one from the preview; the fresh one from the table check is ignored, as the comparison is made
// inside the read transaction.
QFuture<std::int64_t> PluginDatabase::saveStreamExport(QString table, PluginImportTarget target, QString format,
                                                       QString destination, PluginExportReplace replace,
                                                       std::shared_ptr<PluginReadLifetime> lease,
                                                       std::function<void(std::int64_t)> progress) {
    // An empty callback becomes one that does nothing, so the calls below need no test.
    if (!progress)
        progress = [](std::int64_t) {};
    return executor_
        .run([this, lease] {
            checkJobSession();
            checkLease(lease);
            CancellationToken::checkCurrent();
        })
        .then(QtFuture::Launch::Sync, [this, table] { return importTarget(table); })
        .unwrap()
        .then(QtFuture::Launch::Sync,
              [this, table, target, format, destination, replace, lease, progress](const PluginImportTarget&) {
                  return executor_.run([this, table, target, format, destination, replace, lease, progress] {
                      SQLiteConnection::Options options;
                      options.readOnly = true;
                      options.cancellation = std::make_shared<CancellationHandle>();
                      const auto connection = SQLiteConnection::open(databasePath_, options);
                      // A negative cache size is in KiB, so this connection keeps about 2 MiB of
                      // pages however large the table is.
                      connection->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
                      // A plain BEGIN takes its snapshot at the first read, which is the schema
                      // check below. The rows then come from the same state of the database that
                      // was checked, whatever other connections commit meanwhile.
                      connection->execute(QByteArrayLiteral("BEGIN"));
                      // Whatever happens, the read transaction ends here.
                      struct Rollback {
                          sqlite3* db;
                          // Declared after the connection and before the row statement, so on
                          // leaving, the statement is finalized first, then this runs, then the
                          // connection can close. The result is ignored, since a destructor must
                          // not throw.
                          ~Rollback() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
                      } rollback{connection->db()};
                      const double deadline = clock_() + streamSeconds;

                      checkExportSchema(*connection, table, target);

                      // Prepared only after the schema check, and its column count is known before
                      // any row is read, so too wide a table is refused before the destination is
                      // touched.
                      SQLiteStatement rows =
                          connection->prepare(QStringLiteral("SELECT * FROM ") + quoteIdentifier(table));
                      if (rows.columnCount() > streamColumns)
                          throw refusal(QStringLiteral("Streaming exports support up to 64 columns."));

                      const auto withinDeadline = [this, deadline] {
                          if (clock_() >= deadline)
                              throw refusal(QStringLiteral("Streaming export exceeded five minutes."));
                      };
                      const auto check = [this, lease, withinDeadline] {
                          checkJobSession();
                          checkLease(lease);
                          CancellationToken::checkCurrent();
                          withinDeadline();
                      };
                      // Captures the statement and the checks by reference, so it must finish
                      // before this job returns.
                      const auto write = [&](const PluginExportHandle& handle) -> std::int64_t {
                          ExportPieces pieces(handle);
                          // Written before the loop, so an empty table still exports its header.
                          pieces.put(PluginStreamEncoding::header(rows.names(), QStringView(format)));
                          const int columns = rows.columnCount();
                          std::int64_t written = 0;
                          while (rows.step()) {
                              // The file's identity takes system calls to read: it is compared on the
                              // first row, every 1,000 rows and before publishing; the session on
                              // every row.
                              if (written % progressInterval == 0)
                                  checkJobSession();
                              else
                                  lifetime_->check();
                              checkLease(lease);
                              CancellationToken::checkCurrent();
                              withinDeadline();
                              // Tested once a further row has been read: exactly 10,000,000 rows
                              // pass and the next one is refused.
                              if (written >= streamRows)
                                  throw refusal(QStringLiteral("Export exceeds 10 million rows."));
                              // The 1 MiB bound applies to the encoded row, so cells that each
                              // pass can still fail together: 17 text cells of 64 KiB come to
                              // 1,114,112 bytes.
                              pieces.put(PluginStreamEncoding::row(exportRow(rows.handle(), columns),
                                                                   QStringView(format)));
                              ++written;
                              // With 2,500 rows the callback gets 1,000, 2,000 and then, after the
                              // loop, 2,500. With 2,000 rows it gets 2,000 twice.
                              if (written % progressInterval == 0)
                                  progress(written);
                          }
                          // Must come before the return, or the last rows, less than one chunk,
                          // would be missing from the file.
                          pieces.flush();
                          // Repeats the full check after the last write, since the session, lease
                          // or deadline may have ended since the last row.
                          check();
                          progress(written);
                          return written;
                      };
                      return PluginExportFile::stream(destination, databasePath_, replace, check,
                                                      write);
                  });
              })
        .unwrap();
}

QFuture<void> PluginDatabase::saveExport(QString text, QString destination, PluginExportReplace replace,
                                         std::shared_ptr<PluginReadLifetime> lease) {
    return executor_.run([this, text, destination, replace, lease] {
        // Comes first, so that too long a text is refused before any file work.
        PluginExportFile::checkTextSize(text);
        PluginExportFile::write(text, destination, databasePath_, replace, [this, lease] {
            if (!lifetime_->isActive())
                throw PluginReadLifetime::closedError();
            CancellationToken::checkCurrent();
            checkLease(lease);
            CancellationToken::checkCurrent();
            // The file is identified last, after the cheaper checks. A session without a recorded
            // identity is refused like one whose file has changed.
            if (!identity_ || fileIdentity() != *identity_)
                throw refusal(QStringLiteral("Database session changed. Generate a new export preview."));
        });
    });
}

} // namespace orvik
