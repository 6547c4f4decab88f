#include "OrvikCore/Database/SQLiteConnection.h"

#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Foundation/Utf8.h"


#include <QDir>
#include <QFile>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace orvik {

namespace {

double clockSeconds(ProgressDeadline::Clock clock) {
    using namespace std::chrono;
    if (clock == ProgressDeadline::Clock::Wall)
        return duration<double>(system_clock::now().time_since_epoch()).count();
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<bool> expiredDeadlinesForTesting{false};
std::atomic<bool> heldDeadlinesForTesting{false};

int progressCallback(void* context) {
    auto* cell = static_cast<const ProgressDeadline::Cell*>(context);
    if (cell == nullptr || expiredDeadlinesForTesting.load(std::memory_order_relaxed))
        return 1;
    if (heldDeadlinesForTesting.load(std::memory_order_relaxed))
        return 0;
    double now = clockSeconds(cell->clock);
    if (cell->clock == ProgressDeadline::Clock::Wall)
        return now > cell->deadline ? 1 : 0;
    return now >= cell->deadline ? 1 : 0;
}

// A relative name made absolute against the current folder, without resolving links or "..";
// an empty name (a private temporary database) stays as it is.
QString absoluteFileName(const QString& path) {
    if (path.isEmpty() || path.startsWith(u'/'))
        return path;
    return QDir::currentPath() + u'/' + path;
}

DatabaseError notRegular() { return DatabaseError(QStringLiteral("This is not a regular file."), 1); }

// True when something that is not a regular file (a link's target counts) is at `path`.
bool holdsIrregularFile(const QByteArray& path) {
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

// True when an entry that is not a regular file is at `path`: a symbolic link counts as one,
// whatever it points to (a dangling one included).
bool holdsIrregularEntry(const QByteArray& path) {
    struct stat status {};
    return ::lstat(path.constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

} // namespace

// MARK: - Connection

void SQLiteConnection::requireRegularFiles(const QString& path) {
    if (holdsIrregularFile(QFile::encodeName(path)))
        throw notRegular();
    // SQLite names the companions after the database's real path, its links resolved. A companion
    // that is a link SQLite would open through it (and create the file a dangling one names), and
    // then fail every statement: it is refused as well.
    const QByteArray real = QFile::encodeName(resolvedPath(path));
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        if (holdsIrregularEntry(real + suffix))
            throw notRegular();
    }
}

int SQLiteConnection::openFlags(bool readOnly, bool create, bool allowURI) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    if (readOnly) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (create)
            flags |= SQLITE_OPEN_CREATE;
    }
    if (allowURI)
        flags |= SQLITE_OPEN_URI;
    return flags;
}

std::shared_ptr<SQLiteConnection> SQLiteConnection::open(const QString& given, Options options) {
    // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide lock on
    // every allocation. The setting only takes before SQLite initialises, on the first open.
    static const bool memoryStatisticsOff = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    Q_UNUSED(memoryStatisticsOff);
    // SQLite takes a name that begins with "file:" for a URI, with or without the URI flag (the
    // system library is built so), and a URI may name another file, a pipe, or a path that the
    // snapshot-store check never saw. A file name therefore reaches SQLite, and that check,
    // absolute; a URI only where one is built on purpose (`allowURI`, path percent-encoded).
    const QString path = options.inMemory || options.allowURI ? given : absoluteFileName(given);
    if (!options.readOnly && !options.inMemory && options.writeProtectedFolder &&
        liesBelowFolder(path, *options.writeProtectedFolder))
        throw DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);
    int flags = openFlags(options.readOnly, options.create, options.allowURI);
    if (options.singleThread)
        flags = (flags & ~SQLITE_OPEN_FULLMUTEX) | SQLITE_OPEN_NOMUTEX;
    const QByteArray filename = options.inMemory ? QByteArrayLiteral(":memory:") : QFile::encodeName(path);

    // SQLite blocks forever opening a FIFO and misbehaves on devices: only regular files open,
    // beside regular companions. The builder of a URI checks the companions of its file itself.
    if (options.allowURI && holdsIrregularFile(filename))
        throw notRegular();
    if (!options.inMemory && !options.allowURI)
        requireRegularFiles(path);

    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(filename.constData(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        QString detail = QStringLiteral("Unable to open database");
        if (db) {
            detail = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_close(db);
        }
        throw DatabaseError(detail, result);
    }
    if (!db)
        throw DatabaseError(QStringLiteral("Unable to open database"), 0);

    auto cancellation = options.cancellation ? options.cancellation : std::make_shared<CancellationHandle>();
    std::shared_ptr<SQLiteConnection> connection(new SQLiteConnection(db, cancellation, options.readOnly));
    cancellation->install(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    // No SQL may read an address from the full-text tokenizer function or hand it one to call,
    // and none may corrupt the file on purpose: defensive mode refuses journal_mode=OFF,
    // schema_version=N, writable_schema and writes to shadow tables and sqlite_dbpage. Every
    // connection gets both, the spool and the copies into the snapshot store included: the
    // program's own SQL uses none of these (but for the patch's trial, which puts a definition
    // text back on its own database in memory), and the backup interface that fills copies writes
    // pages beneath SQL, where defensive mode does not reach.
    for (const auto& [option, value] : {std::pair{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                                        std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
        const int configured = sqlite3_db_config(db, option, value, nullptr);
        if (configured != SQLITE_OK)
            throw connection->error(configured);
    }
    // A failing pragma releases the connection, whose destructor unregisters and closes it once.
    connection->execute(QByteArrayLiteral("PRAGMA foreign_keys = ON"));
    if (options.readOnly)
        connection->execute(QByteArrayLiteral("PRAGMA query_only = ON"));
    return connection;
}

SQLiteConnection::SQLiteConnection(sqlite3* db, std::shared_ptr<CancellationHandle> cancellation, bool readOnly)
    : db_(db), cancellation_(std::move(cancellation)), readOnly_(readOnly) {}

SQLiteConnection::~SQLiteConnection() {
    sqlite3* db = db_;
    cancellation_->close(db, [db] { sqlite3_close_v2(db); });
}

DatabaseError SQLiteConnection::error(int code) const {
    return DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)), code);
}

void SQLiteConnection::execute(const QByteArray& sql, const QList<SQLiteValue>& values) {
    try {
        SQLiteStatement statement(shared_from_this(), sql);
        statement.bind(values);
        int result;
        while ((result = sqlite3_step(statement.handle())) == SQLITE_ROW) {
        }
        if (result != SQLITE_DONE)
            throw error(result);
    } catch (const DatabaseError& failure) {
        throw failure.naming(sql);
    }
}

SQLiteStatement SQLiteConnection::prepare(const QByteArray& sql, const QList<SQLiteValue>& values) {
    SQLiteStatement statement(shared_from_this(), sql);
    statement.bind(values);
    return statement;
}

SQLiteStatement SQLiteConnection::prepare(const QString& sql, const QList<SQLiteValue>& values) {
    return prepare(sql.toUtf8(), values);
}

void SQLiteConnection::rollbackQuietly() noexcept {
    if (!sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SQLiteConnection::followTextEncoding() {
    SQLiteStatement encoding(shared_from_this(), QByteArrayLiteral("PRAGMA encoding"));
    utf16Text_ = encoding.step() && encoding.value(0).bytes().startsWith("UTF-16");
    return utf16Text_;
}

// MARK: - Statement

SQLiteStatement::SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, const QByteArray& sql)
    : connection_(std::move(connection)) {
    // SQLite would stop reading at a NUL and prepare what comes before it.
    refuseNulCharacter(QByteArrayView(sql));
    sqlite3_stmt* handle = nullptr;
    int result = sqlite3_prepare_v2(connection_->db(), sql.constData(), -1, &handle, nullptr);
    if (result != SQLITE_OK)
        throw connection_->error(result);
    if (!handle)
        throw DatabaseError(QString::fromUtf8(sqlite3_errstr(SQLITE_OK)), 0);
    handle_ = handle;
}

SQLiteStatement::SQLiteStatement(std::shared_ptr<SQLiteConnection> connection, sqlite3_stmt* handle)
    : connection_(std::move(connection)), handle_(handle) {}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : connection_(std::move(other.connection_)), handle_(std::exchange(other.handle_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this != &other) {
        if (handle_)
            sqlite3_finalize(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() {
    if (handle_)
        sqlite3_finalize(handle_);
    // The connection is released after the statement is finalized.
}

void SQLiteStatement::bind(const QList<SQLiteValue>& values) {
    if (values.size() != sqlite3_bind_parameter_count(handle_))
        throw DatabaseError(QStringLiteral("Incorrect parameter count"), 1);
    int position = 1;
    for (const SQLiteValue& value : values) {
        int result = SQLITE_OK;
        switch (value.kind()) {
        case SQLiteValue::Kind::Integer:
            result = sqlite3_bind_int64(handle_, position, value.integerValue());
            break;
        case SQLiteValue::Kind::Real:
            result = sqlite3_bind_double(handle_, position, value.realValue());
            break;
        case SQLiteValue::Kind::Text:
            // Text read from a UTF-16 file goes back as the code units it was read as. Bytes that
            // are no such text go through SQLite's own conversion, as on any other connection.
            if (connection_->readsUtf16Text()) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(value.bytes().constData());
                if (const std::optional<std::u16string> units = utf16FromUtf8(bytes, value.bytes().size())) {
                    result = sqlite3_bind_text64(handle_, position, reinterpret_cast<const char*>(units->data()),
                                                 units->size() * sizeof(char16_t), SQLITE_TRANSIENT,
                                                 SQLITE_UTF16);
                    break;
                }
            }
            result = sqlite3_bind_text64(handle_, position, value.bytes().constData(),
                                         static_cast<sqlite3_uint64>(value.bytes().size()), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            break;
        case SQLiteValue::Kind::Blob:
            // An empty blob must stay a zero-length BLOB, never NULL.
            if (value.bytes().isEmpty())
                result = sqlite3_bind_zeroblob(handle_, position, 0);
            else
                result = sqlite3_bind_blob64(handle_, position, value.bytes().constData(),
                                             static_cast<sqlite3_uint64>(value.bytes().size()), SQLITE_TRANSIENT);
            break;
        case SQLiteValue::Kind::LargeText:
        case SQLiteValue::Kind::LargeBlob:
            throw DatabaseError(QStringLiteral("Open the full value before editing it."), 1);
        case SQLiteValue::Kind::Null:
            result = sqlite3_bind_null(handle_, position);
            break;
        }
        if (result != SQLITE_OK)
            throw connection_->error(result);
        ++position;
    }
}

bool SQLiteStatement::step() {
    int result = sqlite3_step(handle_);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    throw connection_->error(result);
}

SQLiteValue SQLiteStatement::value(int column, bool full) const {
    // The column's value is looked up once; reading it through the value calls skips the
    // statement's checks on each of them. Only the thread stepping the statement reads it.
    sqlite3_value* const cell = sqlite3_column_value(handle_, column);
    switch (sqlite3_value_type(cell)) {
    case SQLITE_INTEGER:
        return SQLiteValue::integer(sqlite3_value_int64(cell));
    case SQLITE_FLOAT:
        return SQLiteValue::real(sqlite3_value_double(cell));
    case SQLITE_TEXT: {
        if (connection_->readsUtf16Text()) {
            // Asking for UTF-8 first would convert the value in place, lone surrogates lost.
            const auto* units = static_cast<const char16_t*>(sqlite3_value_text16(cell));
            const std::int64_t unitCount = units ? sqlite3_value_bytes16(cell) / 2 : 0;
            if (!full) {
                const std::int64_t length = utf8LengthOfUtf16(units, unitCount);
                if (length > SQLiteValue::inlineTextLimit)
                    return SQLiteValue::largeText(length);
            }
            return SQLiteValue::text(utf8FromUtf16(units, unitCount));
        }
        const int count = sqlite3_value_bytes(cell);
        if (!full && count > SQLiteValue::inlineTextLimit)
            return SQLiteValue::largeText(count);
        // The bytes as stored, valid UTF-8 or not: they address the row again and guard writes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
        return SQLiteValue::text(text ? QByteArray(text, count) : QByteArray(""));
    }
    case SQLITE_BLOB: {
        if (!full)
            return SQLiteValue::largeBlob(sqlite3_value_bytes(cell));
        const void* bytes = sqlite3_value_blob(cell);
        const int count = sqlite3_value_bytes(cell);
        return SQLiteValue::blob(bytes ? QByteArray(static_cast<const char*>(bytes), count) : QByteArray(""));
    }
    default:
        return SQLiteValue::null();
    }
}

SQLiteValue SQLiteStatement::boundedValue(int column) const {
    const bool smallBlob = sqlite3_column_type(handle_, column) == SQLITE_BLOB &&
                           sqlite3_column_bytes(handle_, column) <= SQLiteValue::inlineTextLimit;
    return value(column, smallBlob);
}

QList<SQLiteValue> SQLiteStatement::row(bool full) const {
    const int count = columnCount();
    QList<SQLiteValue> values(count);
    SQLiteValue* const cells = values.data();
    for (int column = 0; column < count; ++column)
        cells[column] = value(column, full);
    return values;
}

QStringList SQLiteStatement::names() const {
    QStringList result;
    const int count = columnCount();
    result.reserve(count);
    for (int column = 0; column < count; ++column)
        result.append(QString::fromUtf8(sqlite3_column_name(handle_, column)));
    return result;
}

int SQLiteStatement::columnCount() const { return sqlite3_column_count(handle_); }

// MARK: - Progress handler and commit hook

SQLiteConnection::Callback SQLiteConnection::exchangeProgressHandler(Callback handler) {
    if (!handler.callback)
        handler = {};
    sqlite3_progress_handler(db_, handler.steps, handler.callback, handler.context);
    return std::exchange(progressHandler_, handler);
}

SQLiteConnection::Callback SQLiteConnection::exchangeCommitHook(Callback hook) {
    if (!hook.callback)
        hook = {};
    sqlite3_commit_hook(db_, hook.callback, hook.context);
    return std::exchange(commitHook_, hook);
}

// MARK: - Progress deadline

ProgressDeadline::ProgressDeadline(std::shared_ptr<SQLiteConnection> connection, int steps, double seconds, Clock clock)
    : connection_(std::move(connection)), cell_(std::make_unique<Cell>(Cell{clock, clockSeconds(clock) + seconds})) {
    previous_ = connection_->exchangeProgressHandler({progressCallback, cell_.get(), steps});
}

void ProgressDeadline::setExpiredForTesting(bool expired) { expiredDeadlinesForTesting.store(expired); }

void ProgressDeadline::setHeldForTesting(bool held) { heldDeadlinesForTesting.store(held); }

ProgressDeadline::~ProgressDeadline() { connection_->exchangeProgressHandler(previous_); }

bool ProgressDeadline::passed() const { return progressCallback(cell_.get()) != 0; }

} // namespace orvik
