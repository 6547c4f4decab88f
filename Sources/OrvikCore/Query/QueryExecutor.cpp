#include "OrvikCore/Query/QueryExecutor.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/RecoveryBackup.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Query/QueryPragmas.h"
#include "OrvikCore/Query/QuerySpool.h"

#include <QRegularExpression>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace orvik {

namespace {

DatabaseError resultUnavailable() { return DatabaseError(QStringLiteral("Query result is no longer available."), 1); }

// MARK: Authorizer

bool isTemporaryDatabase(const char* database) { return database && sqlite3_stricmp(database, "temp") == 0; }

// Actions that change the schema of a database file (temporary objects leave files as they were).
bool changesFileSchema(int action) {
    switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
        return true;
    default:
        return false;
    }
}

// MARK: Text scanning

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first byte at or after `p` that does not belong to white space: Unicode white space too, and
// U+FEFF, which SQLite reads as white space where a token starts.
const char* skipSpace(const char* p, const char* end) {
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (!isAsciiSpace(c))
                return p;
            ++p;
            continue;
        }
        const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (end - p < length)
            return p;
        // (QString::fromUtf8 would drop the U+FEFF, so its bytes are matched as they stand.)
        if (QByteArrayView(p, length) != QByteArrayView("\xEF\xBB\xBF")) {
            const QString character = QString::fromUtf8(p, length);
            if (character.size() != 1 || !character.front().isSpace())
                return p;
        }
        p += length;
    }
    return end;
}

// Whether nothing but white space, comments and empty statements (bare semicolons) follows: then
// the statement before is the last, and "SELECT 1;;" still shows its rows.
bool onlyCommentsFollow(const char* p, const char* end) {
    p = skipSpace(p, end);
    while (p < end) {
        if (*p == ';') {
            ++p;
            p = skipSpace(p, end);
            continue;
        }
        if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
            const void* lineFeed = std::memchr(p + 2, '\n', static_cast<size_t>(end - p - 2));
            if (!lineFeed)
                return true;
            p = static_cast<const char*>(lineFeed) + 1;
        } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
            static const char closer[] = "*/";
            const char* close = std::search(p + 2, end, closer, closer + 2);
            if (close == end)
                return true;
            p = close + 2;
        } else {
            return false;
        }
        p = skipSpace(p, end);
    }
    return true;
}

// The identity of the file a connection just opened at `path`, by which a write to it elsewhere
// in the program finds the connection's pending statement; none when it cannot be read.
std::optional<FileIdentity> heldFile(const QString& path) {
    try {
        return fileIdentity(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// MARK: Statements

// The current column as bytes without copying; valid until the statement moves on.
QByteArray columnBytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? QByteArray::fromRawData(static_cast<const char*>(data), size) : QByteArray();
}

// Steps a spool insert once; the statement is reset before its next use.
void stepInsert(SQLiteStatement& insert) {
    const int result = sqlite3_step(insert.handle());
    if (result != SQLITE_DONE)
        throw insert.connection()->error(result);
}

void check(SQLiteStatement& statement, int result) {
    if (result != SQLITE_OK)
        throw statement.connection()->error(result);
}

// Runs a prepared statement that returns no rows, ready to run again.
void stepOnce(SQLiteStatement& statement) {
    const int result = sqlite3_step(statement.handle());
    sqlite3_reset(statement.handle());
    if (result != SQLITE_DONE)
        throw statement.connection()->error(result);
}

void rewind(SQLiteStatement& statement) {
    // A failed previous step was already reported; reset only repeats its code.
    sqlite3_reset(statement.handle());
    sqlite3_clear_bindings(statement.handle());
}

} // namespace

// MARK: - Executor

QueryExecutor::QueryExecutor() = default;
QueryExecutor::~QueryExecutor() = default;

bool QuerySafety::needsConfirmation(const QString& sql) {
    const QRegularExpression words(QStringLiteral("\\b(DROP|ALTER|DELETE|UPDATE|REPLACE)\\b"),
                                   QRegularExpression::CaseInsensitiveOption);
    return words.match(withoutSQLComments(sql)).hasMatch();
}

QFuture<void> QueryExecutor::open(const QString& path, bool readOnly) {
    return executor_.run([this, path, readOnly] {
        closeAll();
        SQLiteConnection::Options options;
        options.readOnly = readOnly;
        options.cancellation = cancellation_;
        options.create = false;
        options.singleThread = true; // only this executor's thread uses it; interrupts stay safe
        auto connection = SQLiteConnection::open(path, options);
        watch_ = {};
        sqlite3_set_authorizer(connection->db(), &QueryExecutor::authorize, &watch_);
        sqlite3_commit_hook(
            connection->db(),
            [](void* context) {
                ++static_cast<ConnectionWatch*>(context)->commits;
                return 0;
            },
            &watch_);
        connection_ = std::move(connection);
        PendingQueries::setFile(this, heldFile(path));
    });
}

void QueryExecutor::ConnectionWatch::beginStatement() {
    effects.clear();
    schemaChange = false;
    writesFileRows = false;
    fileSetting.clear();
    fileSettingSchema.clear();
    refusedPragma.clear();
}

// The verdict on one action of the user's SQL. While the user's text is being prepared it also
// notes what the statement does to a database file; SQLite prepares statements of its own during
// a step (VACUUM, pragma functions), which get the same verdicts.
int QueryExecutor::authorize(void* context, int action, const char* first, const char* second,
                             const char* database, const char* trigger) {
    auto& watch = *static_cast<ConnectionWatch*>(context);
    if (watch.preparing)
        watch.effects.note(action, first, second, database, trigger);
    switch (action) {
    case SQLITE_ATTACH:
        // Plain VACUUM rebuilds into a temporary database that it attaches under no file name
        // while it runs; every attach the text itself names is refused.
        return !watch.preparing && first && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA: {
        if (!queryPragmaPermitted(first, second)) {
            watch.refusedPragma = QByteArray(first ? first : "").toLower();
            return SQLITE_DENY;
        }
        const QueryPragmaRule* rule = queryPragmaRule(first);
        if (watch.preparing && second && rule && rule->keptInFile && !isTemporaryDatabase(database)) {
            watch.fileSetting = rule->name;
            watch.fileSettingSchema = database ? QByteArray(database) : QByteArrayLiteral("main");
        }
        return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
        // Reads and registers tokenizers by raw address.
        return second && sqlite3_stricmp(second, "fts3_tokenizer") == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // Rows of TEMP tables are not kept in any file.
        if (watch.preparing && !isTemporaryDatabase(database))
            watch.writesFileRows = true;
        return SQLITE_OK;
    default:
        if (watch.preparing && changesFileSchema(action))
            watch.schemaChange = true;
        return SQLITE_OK;
    }
}

SQLiteValue QueryExecutor::readSetting(const QByteArray& schema, const QByteArray& name) const {
    SQLiteStatement read = connection_->prepare(QByteArrayLiteral("PRAGMA ") + quoteIdentifier(schema) + '.' +
                                                quoteIdentifier(name));
    return read.step() ? read.value(0) : SQLiteValue::null();
}

QFuture<void> QueryExecutor::close() {
    return executor_.run([this] { closeAll(); });
}

QFuture<QueryPage> QueryExecutor::start(const QString& sql, const std::optional<QString>& backupDirectory,
                                        QueryConsent consent, CancellationToken token) {
    return executor_.run([this, sql, backupDirectory, consent](const CancellationToken& cancel) {
        return run(sql, backupDirectory, consent, cancel);
    },
                         std::move(token));
}

QFuture<QueryPage> QueryExecutor::resume(CancellationToken token) {
    return executor_.run(
        [this](const CancellationToken& cancel) {
            cancel.throwIfCancelled();
            if (!held_ || !connection_)
                throw DatabaseError(QStringLiteral("No query is waiting to run."), 1);
            TextRun rest = *std::exchange(held_, std::nullopt);
            rest.consent = QueryConsent::confirmed;
            started_ = std::chrono::steady_clock::now() - heldRan_;
            done_ = false;
            return proceed(std::move(rest), cancel);
        },
        std::move(token));
}

QFuture<void> QueryExecutor::abandon() {
    return executor_.run([this] {
        if (!held_ || !connection_)
            return;
        const TextRun rest = *std::exchange(held_, std::nullopt);
        if (sqlite3_get_autocommit(connection_->db()) == 0)
            rollBackLeftOpen(rest.changesSaved);
    });
}

QFuture<QueryPage> QueryExecutor::page(std::int64_t offset, CancellationToken token) {
    return executor_.run([this, offset](const CancellationToken& cancel) { return fetchPage(offset, cancel); },
                         std::move(token));
}

QFuture<CellPreview> QueryExecutor::preview(std::int64_t row, int column, CancellationToken token) {
    return executor_
        .run([this, row, column](const CancellationToken& cancel) {
            cancel.throwIfCancelled();
            return previewCell(row, column);
        },
             std::move(token))
        .unwrap();
}

QFuture<QList<QList<SQLiteValue>>> QueryExecutor::selectedRows(const QSet<std::int64_t>& positions,
                                                               CancellationToken token) {
    return executor_.run(
        [this, positions](const CancellationToken& cancel) {
            if (positions.size() > copyRowLimit)
                throw DatabaseError(QStringLiteral("Select at most 10,000 query rows to copy."), 1);
            const DatabaseError gone(
                QStringLiteral("The selected query rows are no longer available. Run the query again."), 1);
            QList<std::int64_t> sorted(positions.cbegin(), positions.cend());
            std::sort(sorted.begin(), sorted.end());

            QList<QList<SQLiteValue>> rows;
            std::int64_t estimate = 0;
            qsizetype next = 0;
            while (next < sorted.size()) {
                // One run of consecutive positions: [position, upper).
                std::int64_t position = sorted[next];
                std::int64_t upper = position + 1;
                ++next;
                while (next < sorted.size() && sorted[next] == upper) {
                    ++upper;
                    ++next;
                }
                if (position < 0)
                    throw gone;
                while (position < upper) {
                    QueryPage page = fetchPage(position, cancel);
                    const auto count = std::min<std::int64_t>(upper - position, page.rows.size());
                    if (count == 0)
                        throw gone;
                    for (qsizetype index = 0; index < count; ++index) {
                        for (const SQLiteValue& value : page.rows[index]) {
                            estimate += 32;
                            if (value.kind() == SQLiteValue::Kind::Text || value.kind() == SQLiteValue::Kind::Blob)
                                estimate += value.bytes().size();
                        }
                        if (estimate > copyByteLimit)
                            throw DatabaseError(QStringLiteral("Select fewer rows: copying is limited to 32 MB."), 1);
                        rows.append(std::move(page.rows[index]));
                    }
                    position += count;
                }
            }
            return rows;
        },
        std::move(token));
}

QFuture<bool> QueryExecutor::finishPending() {
    return executor_.run([this] {
        if (done_ || !statement_)
            return false;
        statement_.reset();
        done_ = true;
        truncated_ = true;
        return true;
    });
}

QFuture<QString> QueryExecutor::spoolPath() {
    return executor_.run([this] { return spoolFile_ ? spoolFile_->path() : QString(); });
}

// MARK: - Jobs

void QueryExecutor::closeAll() {
    PendingQueries::setFile(this, std::nullopt);
    handedOut_.clear();
    statement_.reset();
    held_.reset();
    spoolStatements_ = {};
    spool_.reset();
    connection_.reset();
    if (spoolFile_) {
        spoolFile_->removeQuietly();
        spoolFile_.reset();
    }
    columns_.clear();
    fetched_ = 0;
    done_ = true;
    truncated_ = false;
}

void QueryExecutor::resetResult() {
    handedOut_.clear();
    statement_.reset();
    held_.reset();
    spoolStatements_ = {};
    spool_.reset();
    if (spoolFile_) {
        spoolFile_->removeQuietly();
        spoolFile_.reset();
    }
    fetched_ = 0;
    done_ = false;
    truncated_ = false;
    started_ = std::chrono::steady_clock::now();
    affected_ = 0;
    columns_.clear();
}

double QueryExecutor::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

QueryPage QueryExecutor::emptyPage() const {
    QueryPage page;
    page.finished = true;
    page.affected = affected_;
    page.duration = elapsed();
    return page;
}

QueryPage QueryExecutor::run(const QString& sql, const std::optional<QString>& backupDirectory, QueryConsent consent,
                             const CancellationToken& token) {
    token.throwIfCancelled();
    if (!connection_)
        throw DatabaseError(QStringLiteral("No query connection is open."), 1);
    // SQLite would end the text at its first NUL and report success for what came before it.
    refuseNulCharacter(sql);
    // A text held before and never resumed is dropped, with a transaction it left open.
    if (held_ && sqlite3_get_autocommit(connection_->db()) == 0) {
        held_.reset();
        connection_->rollbackQuietly();
    }
    if (!connection_->readOnly()) {
        // The raw text, comments included: a backup too many costs less than one too few.
        const QRegularExpression schemaChange(QStringLiteral("\\b(DROP|ALTER)\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
        if (schemaChange.match(sql).hasMatch()) {
            if (!backupDirectory)
                throw DatabaseError(QStringLiteral("Schema changes require a backup location."), 1);
            makeBackup(connection_, *backupDirectory, token);
        }
    }
    resetResult();

    TextRun text;
    text.text = sql.toUtf8();
    text.consent = consent;
    text.autocommitBefore = sqlite3_get_autocommit(connection_->db()) != 0;
    return proceed(std::move(text), token);
}

QueryPage QueryExecutor::proceed(TextRun run, const CancellationToken& token) {
    sqlite3* db = connection_->db();
    const char* const begin = run.text.constData();
    const char* cursor = begin + run.next;
    const char* const end = begin + run.text.size();
    const bool guarded = run.consent == QueryConsent::unconfirmed && !connection_->readOnly();
    try {
        while (skipSpace(cursor, end) != end) {
            sqlite3_stmt* handle = nullptr;
            const char* tail = nullptr;
            watch_.beginStatement();
            watch_.preparing = true;
            const int prepared = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &handle, &tail);
            watch_.preparing = false;
            const ConnectionWatch seen = watch_;
            if (prepared != SQLITE_OK) {
                if ((prepared & 0xff) == SQLITE_AUTH && !seen.refusedPragma.isEmpty())
                    throw DatabaseError(QStringLiteral("PRAGMA %1 cannot be set in Query mode.")
                                            .arg(QString::fromUtf8(seen.refusedPragma)),
                                        SQLITE_AUTH);
                throw connection_->error(prepared);
            }
            const char* const rest = tail ? tail : end;
            if (!handle) {
                // Only comments or semicolons: nothing to run.
                if (rest <= cursor)
                    break;
                cursor = rest;
                continue;
            }
            SQLiteStatement statement(connection_, handle);
            if (connection_->readOnly() && !sqlite3_stmt_readonly(handle))
                throw DatabaseError(QStringLiteral("Unlock Orvik to run statements that modify data."), 8);
            // The last line under the confirmation's word rule: SQLite's own account of what the
            // statement does. The text is held from this statement on, on this connection.
            if (guarded && !sqlite3_stmt_readonly(handle) && seen.effects.destructive(db, handle, {&QueryExecutor::authorize, &watch_})) {
                run.next = cursor - begin;
                const qsizetype position = QString::fromUtf8(begin, run.next).size();
                held_ = std::move(run);
                heldRan_ = std::chrono::steady_clock::now() - started_;
                done_ = true;
                QueryPage page = emptyPage();
                page.heldAt = position;
                return page;
            }
            cursor = rest;
            const std::int64_t before = sqlite3_total_changes64(db);
            if (statement.columnCount() > 0 && onlyCommentsFollow(cursor, end)) {
                columns_ = statement.names();
                statementChangesBefore_ = before;
                statement_ = std::move(statement);
                break;
            }
            const std::uint64_t commitsBefore = watch_.commits;
            // A setting the file keeps is a change of the file when its value changed; of the
            // journal modes only WAL is kept (the others are the connection's own).
            std::optional<SQLiteValue> settingBefore;
            if (!seen.fileSetting.isEmpty())
                settingBefore = readSetting(seen.fileSettingSchema, seen.fileSetting);
            while (statement.step())
                token.throwIfCancelled();
            bool settingChanged = false;
            if (settingBefore) {
                const SQLiteValue after = readSetting(seen.fileSettingSchema, seen.fileSetting);
                const SQLiteValue wal = SQLiteValue::text(QByteArrayLiteral("wal"));
                settingChanged = !(after == *settingBefore) &&
                                 (seen.fileSetting != "journal_mode" || after == wal || *settingBefore == wal);
            }
            affected_ += sqlite3_total_changes64(db) - before;
            run.changesPending = run.changesPending ||
                                 (seen.writesFileRows && sqlite3_total_changes64(db) > before) || seen.schemaChange ||
                                 settingChanged;
            if (watch_.commits != commitsBefore) {
                run.changesSaved = run.changesSaved || run.changesPending;
                run.changesPending = false;
            } else if (sqlite3_get_autocommit(db)) {
                run.changesPending = false; // rolled back by the text, or nothing was open
            }
        }
    } catch (...) {
        // A transaction the text began must not outlive the failure: it would keep the database
        // locked and hold changes nobody sees committed.
        if (run.autocommitBefore && sqlite3_get_autocommit(db) == 0) {
            statement_.reset();
            connection_->rollbackQuietly();
        }
        throw;
    }

    if (sqlite3_get_autocommit(db) == 0)
        rollBackLeftOpen(run.changesSaved);

    if (!statement_) {
        done_ = true;
        return emptyPage();
    }
    createSpool();
    return fetchPage(0, token);
}

void QueryExecutor::rollBackLeftOpen(bool changesSaved) {
    statement_.reset();
    connection_->execute(QByteArrayLiteral("ROLLBACK"));
    columns_.clear();
    fetched_ = 0;
    done_ = true;
    affected_ = 0;
    throw DatabaseError(changesSaved ? QStringLiteral("The SQL left a transaction open. It was rolled back. "
                                                     "Changes made before it began were saved.")
                                     : QStringLiteral("The SQL left a transaction open. It was rolled back. "
                                                      "No changes were saved."),
                        1);
}

void QueryExecutor::createSpool() {
    const QString folder = privateTemporaryFolder();
    std::unique_ptr<QuerySpoolFile> file;
    for (int attempt = 0; !file; ++attempt) {
        auto candidate = std::make_unique<QuerySpoolFile>(folder);
        if (candidate->createLocked())
            file = std::move(candidate);
        else if (attempt == 2)
            throw FileError::fromErrno(EWOULDBLOCK, QStringLiteral("lock"), candidate->path());
    }
    try {
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.create = true;
        options.singleThread = true; // only this executor's thread uses it
        auto spool = SQLiteConnection::open(file->path(), options);
        // A private throwaway file read only by this result: a crash loses nothing worth keeping,
        // so neither a rollback journal on disk nor syncing pays for its cost on every fill.
        spool->execute(QByteArrayLiteral("PRAGMA journal_mode = MEMORY"));
        spool->execute(QByteArrayLiteral("PRAGMA synchronous = OFF"));
        spool->execute(QByteArrayLiteral("CREATE TABLE result (position INTEGER PRIMARY KEY, payload BLOB NOT NULL)"));
        spool->execute(QByteArrayLiteral("CREATE TABLE cell_preview(position INTEGER,col INTEGER,type TEXT,total "
                                         "INTEGER,bytes BLOB,PRIMARY KEY(position,col))"));
        spoolStatements_.insertRow.emplace(spool, QByteArrayLiteral("INSERT INTO result VALUES (?, ?)"));
        // Without a position SQLite appends after the last row without searching the table for
        // the new position; writePending checks the positions it gave.
        spoolStatements_.appendRow.emplace(spool, QByteArrayLiteral("INSERT INTO result(payload) VALUES (?)"));
        QByteArray batch = QByteArrayLiteral("INSERT INTO result(payload) VALUES (?)");
        for (int row = 1; row < insertBatch; ++row)
            batch += QByteArrayLiteral(", (?)");
        spoolStatements_.appendRows.emplace(spool, batch);
        spoolStatements_.payloads.resize(insertBatch);
        spoolStatements_.insertPreview.emplace(spool, QByteArrayLiteral("INSERT INTO cell_preview VALUES(?,?,?,?,?)"));
        spoolStatements_.begin.emplace(spool, QByteArrayLiteral("BEGIN IMMEDIATE"));
        spoolStatements_.commit.emplace(spool, QByteArrayLiteral("COMMIT"));
        spoolFile_ = std::move(file);
        spool_ = std::move(spool);
    } catch (...) {
        spoolStatements_ = {};
        file->removeQuietly();
        throw;
    }
}

void QueryExecutor::releaseHandedOutRows() {
    // Pages nobody else holds any more are freed; of those still held, only the newest stay.
    std::erase_if(handedOut_, [](const QList<QList<SQLiteValue>>& rows) { return rows.isDetached(); });
    while (handedOut_.size() >= handedOutPages)
        handedOut_.erase(handedOut_.begin());
}

QueryPage QueryExecutor::fetchPage(std::int64_t offset, const CancellationToken& token) {
    token.throwIfCancelled();
    releaseHandedOutRows();
    if (!spool_)
        return emptyPage();
    if (truncated_ && offset >= fetched_)
        throw DatabaseError(QStringLiteral("Query result is no longer available. Run the query again."), 1);

    token.throwIfCancelled();
    stepOnce(*spoolStatements_.begin);
    const bool pending = !done_;
    const std::int64_t committed = fetched_;
    // A page that starts where the spool ends is exactly the rows this fill writes: it is taken
    // from them instead of being read back.
    QList<QList<SQLiteValue>> filled;
    const bool direct = committed == offset && pending;
    if (direct)
        filled.reserve(pageRowLimit); // growing it row by row reallocated it nine times a page
    try {
        fill(offset + pageRowLimit, token, direct ? &filled : nullptr);
        token.throwIfCancelled();
        stepOnce(*spoolStatements_.commit);
    } catch (...) {
        spool_->rollbackQuietly();
        if (pending) {
            // The rollback took this fill's rows and the statement has moved past them: the
            // result ends at what was committed. A statement is never stepped after a failure.
            statement_.reset();
            fetched_ = committed;
            done_ = true;
            truncated_ = true;
        }
        throw;
    }

    QueryPage page;
    page.columns = columns_;
    if (direct) {
        page.rows = std::move(filled);
    } else {
        SQLiteStatement read = spool_->prepare(
            QByteArrayLiteral("SELECT payload FROM result WHERE position >= ? AND position < ? ORDER BY position"),
            {SQLiteValue::integer(offset), SQLiteValue::integer(offset + pageRowLimit)});
        std::int64_t bytes = 0;
        while (read.step()) {
            if (sqlite3_column_type(read.handle(), 0) != SQLITE_BLOB)
                continue;
            const QByteArray payload = columnBytes(read.handle(), 0);
            page.rows.append(readSpoolRow(payload, columns_.size()));
            bytes += payload.size();
            if (bytes >= pageByteCap)
                break;
        }
    }
    if (!page.rows.isEmpty())
        handedOut_.push_back(page.rows);
    page.finished = done_ && offset + page.rows.size() >= fetched_;
    page.affected = affected_;
    page.duration = elapsed();
    page.truncated = truncated_;
    return page;
}

void QueryExecutor::fill(std::int64_t target, const CancellationToken& token, QList<QList<SQLiteValue>>* page) {
    if (done_ || !statement_)
        return;
    sqlite3_stmt* const query = statement_->handle();
    const bool readOnly = sqlite3_stmt_readonly(query) != 0;
    const int columnCount = sqlite3_column_count(query);
    // The spool's statements are prepared once per result: preparing per fill or per row would
    // dominate the cost.
    SQLiteStatement& insertPreview = *spoolStatements_.insertPreview;
    sqlite3_stmt* const previewHandle = insertPreview.handle();
    std::int64_t written = 0;
    std::int64_t pageBytes = 0;
    // Encoded rows wait in their buffers until a whole batch is inserted by one step, and the
    // rest before the fill returns. After a failure the caller rolls the whole fill back.
    spoolStatements_.pending = 0;

    while (statement_) {
        // A statement that writes (RETURNING) always runs to its end, so its changes are whole.
        if (fetched_ >= target && readOnly) {
            writePending();
            return;
        }
        token.throwIfCancelled();
        const int stepped = sqlite3_step(query);
        if (stepped == SQLITE_DONE) {
            writePending();
            affected_ += sqlite3_total_changes64(statement_->connection()->db()) - statementChangesBefore_;
            statement_.reset();
            done_ = true;
            return;
        }
        if (stepped != SQLITE_ROW)
            throw statement_->connection()->error(stepped);

        QList<SQLiteValue> row = statement_->row();
        std::int64_t budget = rowPreviewBudget;
        for (int column = 0; column < columnCount && budget > 0; ++column) {
            const SQLiteValue& value = row[column];
            if (!value.isDeferred())
                continue;
            const std::int64_t total = value.byteCount();
            std::int64_t take = 0;
            if (total <= previewPrefix)
                take = std::min(budget, total);
            else if (total <= captureCeiling)
                take = std::min(budget, previewPrefix);
            else
                continue;
            const bool isText = value.kind() == SQLiteValue::Kind::LargeText;
            const void* data = nullptr;
            if (take > 0) {
                data = isText ? static_cast<const void*>(sqlite3_column_text(query, column))
                              : sqlite3_column_blob(query, column);
                if (!data)
                    continue; // the bytes are not available (out of memory): nothing to capture
            }
            rewind(insertPreview);
            check(insertPreview, sqlite3_bind_int64(previewHandle, 1, fetched_));
            check(insertPreview, sqlite3_bind_int(previewHandle, 2, column));
            check(insertPreview, sqlite3_bind_text(previewHandle, 3, isText ? "text" : "blob", 4, SQLITE_STATIC));
            check(insertPreview, sqlite3_bind_int64(previewHandle, 4, total));
            // The bytes stay valid until the query steps again, after this insert.
            check(insertPreview, take > 0 ? sqlite3_bind_blob64(previewHandle, 5, data,
                                                                 static_cast<sqlite3_uint64>(take), SQLITE_STATIC)
                                          : sqlite3_bind_zeroblob(previewHandle, 5, 0));
            stepInsert(insertPreview);
            budget -= take;
            written += take;
        }

        std::string& payload = spoolStatements_.payloads[static_cast<std::size_t>(spoolStatements_.pending)];
        encodeSpoolRow(row, payload);
        ++spoolStatements_.pending;
        ++fetched_;
        if (spoolStatements_.pending == insertBatch)
            writePending();
        const auto payloadSize = static_cast<std::int64_t>(payload.size());
        written += payloadSize;
        if (page && pageBytes < pageByteCap && page->size() < pageRowLimit) {
            // Exactly what reading the page back from the spool would give.
            pageBytes += payloadSize;
            page->append(std::move(row));
            Q_ASSERT(page->constLast() == readSpoolRow(QByteArray::fromStdString(payload), columnCount));
        }
        if (written > fillBudget && readOnly) {
            writePending();
            return;
        }
    }
    writePending();
}

void QueryExecutor::writePending() {
    SpoolStatements& spool = spoolStatements_;
    const std::int64_t first = fetched_ - spool.pending;
    const auto bindPayload = [](SQLiteStatement& insert, int parameter, const std::string& payload) {
        check(insert, sqlite3_bind_blob64(insert.handle(), parameter, payload.data(),
                                          static_cast<sqlite3_uint64>(payload.size()), SQLITE_STATIC));
    };
    const auto appended = [&](std::int64_t last) {
        if (sqlite3_last_insert_rowid(spool_->db()) != last)
            throw DatabaseError(QStringLiteral("The query result could not be stored in order."), SQLITE_INTERNAL);
    };
    int index = 0;
    if (spool.pending == insertBatch && first > 0) {
        SQLiteStatement& insert = *spool.appendRows;
        sqlite3_reset(insert.handle());
        for (; index < insertBatch; ++index)
            bindPayload(insert, index + 1, spool.payloads[static_cast<std::size_t>(index)]);
        stepInsert(insert);
        appended(first + insertBatch - 1);
    }
    for (; index < spool.pending; ++index) {
        const std::int64_t position = first + index;
        SQLiteStatement& insert = position == 0 ? *spool.insertRow : *spool.appendRow;
        sqlite3_reset(insert.handle());
        if (position == 0)
            check(insert, sqlite3_bind_int64(insert.handle(), 1, 0));
        bindPayload(insert, position == 0 ? 2 : 1, spool.payloads[static_cast<std::size_t>(index)]);
        stepInsert(insert);
        appended(position);
    }
    spool.pending = 0;
}

QFuture<CellPreview> QueryExecutor::previewCell(std::int64_t row, int column) {
    if (!spool_ || row < 0 || row >= fetched_ || column < 0 || column >= columns_.size())
        throw resultUnavailable();

    // Each preview renders on a service of its own, kept alive until its answer is in.
    auto service = std::make_shared<CellPreviewService>();
    const auto keepAlive = [service](const CellPreview& preview) { return preview; };

    SQLiteStatement lookup =
        spool_->prepare(QByteArrayLiteral("SELECT type,total,bytes FROM cell_preview WHERE position=? AND col=?"),
                        {SQLiteValue::integer(row), SQLiteValue::integer(column)});
    if (lookup.step()) {
        const QString type = QString::fromUtf8(columnBytes(lookup.handle(), 0));
        const std::int64_t total = sqlite3_column_int64(lookup.handle(), 1);
        QByteArray bytes = columnBytes(lookup.handle(), 2);
        bytes.detach(); // a copy of its own: the statement's memory goes away with it
        return service->previewBytes(type, total, bytes).then(keepAlive);
    }

    SQLiteStatement read = spool_->prepare(QByteArrayLiteral("SELECT payload FROM result WHERE position=?"),
                                           {SQLiteValue::integer(row)});
    if (!read.step() || sqlite3_column_type(read.handle(), 0) != SQLITE_BLOB)
        throw resultUnavailable();
    const QList<SQLiteValue> values = readSpoolRow(columnBytes(read.handle(), 0), columns_.size());
    if (column >= values.size())
        throw resultUnavailable();
    const SQLiteValue& value = values[column];
    if (value.isDeferred()) {
        if (value.byteCount() <= captureCeiling)
            throw DatabaseError(QStringLiteral("This query cell exceeded the 256 KiB per-row preview budget. Select "
                                               "fewer large columns in the query to preview it."),
                                1);
        throw DatabaseError(
            QStringLiteral("Query values larger than 8 MiB are not captured for preview. Select a bounded substring "
                           "explicitly."),
            1);
    }
    return service->cached(value).then(keepAlive);
}

// MARK: - Sweep

void QueryExecutor::sweepStaleSpools() { QuerySpoolFile::sweepStale(); }

} // namespace orvik
