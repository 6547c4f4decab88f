/*
 * Keeps a history of plugin writes in SQLite. A write is recorded in two steps: begin inserts a
 * row before the change and prunes old ones, and finish later replaces that row's JSON with the
 * outcome, finding it by the id begin made up. The readers, entry and page, turn stored JSON back
 * into entries. These four calls first take the lock in turn_ and then open a fresh connection
 * through connection(), which checks paths and sets up the table each time. Values are checked and
 * encoded before the lock wherever that needs no database.
 */
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <exception>
#include <limits>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

namespace sentence {
constexpr QStringView metadataLimit = u"Plugin history metadata exceeds its limit.";
constexpr QStringView tooLarge = u"Plugin history entry is too large.";
constexpr QStringView expired = u"Plugin history entry expired before its result could be saved.";
constexpr QStringView invalidPage = u"Invalid history page.";
constexpr QStringView invalidRecord = u"Invalid plugin history record.";
constexpr QStringView unsafePath = u"Unsafe plugin history storage path.";
constexpr QStringView notPrivate = u"Plugin history storage is not a private regular file.";
constexpr QStringView cannotInspect = u"Cannot inspect plugin history companion file.";
constexpr QStringView cannotIdentify = u"Cannot identify history source.";
} // namespace sentence

// The file and the companions SQLite may open beside it, in the order they are checked.
constexpr const char* fileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Each item that exists must be a regular file with one link: anything else could make SQLite
// write through a link, block on a FIFO, or share the history's bytes with another name.
void requirePrivateFiles(const QString& path) {
    // The empty suffix checks the database itself, the others its companions: "/h/history.sqlite"
    // is followed by "/h/history.sqlite-wal" and so on.
    for (const char* suffix : fileSuffixes) {
        struct stat info {};
        // lstat describes a symbolic link rather than its target, so a link fails the regular-file
        // test below.
        if (::lstat(QFile::encodeName(path + QLatin1String(suffix)).constData(), &info) == 0) {
            if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
                throw pluginRefusal(sentence::notPrivate);
        } else if (errno != ENOENT) {
            // A missing file is fine, since the first use has none and companions come and go.
            // After any other error the file's state is unknown, so the open is refused.
            throw pluginRefusal(sentence::cannotInspect);
        }
    }
}

// Makes the file readable and writable by its owner only, through a descriptor that did not
// follow a link and never waits on a FIFO.
void restrictToOwner(const QString& path) {
    // Changing the mode takes ownership, not write access, so a read-only descriptor is enough.
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    // Type and mode are handled through the one descriptor, so the file that was checked is the
    // file that is changed, even if the name is moved meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    if (!S_ISREG(info.st_mode))
        throw pluginRefusal(sentence::notPrivate);
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("protect"), path);
}

// Ids and source paths are bound through this one conversion both when stored and when looked up,
// so SQLite compares the same bytes.
SQLiteValue textValue(const QString& text) { return SQLiteValue::text(text.toUtf8()); }

// The lock every store of this process on `file` takes turns on. Under load, threads that only
// polled SQLite's lock could each miss it for longer than its busy wait while the others took
// it in between; queued here, each waits for the one ahead of it however long that takes.
std::shared_ptr<std::mutex> turnOf(const QString& file) {
    static std::mutex registryLock;
    // Weak pointers, so the registry does not keep a lock alive; the stores own it through turn_.
    static std::map<QString, std::weak_ptr<std::mutex>> registry;
    const std::lock_guard guard(registryLock);
    // Drops the locks of stores that are gone, so the map does not grow with every path ever used.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = registry[file];
    // The last owner can let go without holding registryLock, so a slot may expire even after the
    // sweep above. Only the result of lock() decides whether a new mutex is needed.
    std::shared_ptr<std::mutex> turn = slot.lock();
    if (!turn) {
        turn = std::make_shared<std::mutex>();
        slot = turn;
    }
    return turn;
}

} // namespace

// turn_ is computed from file(), which reads root_, so root_ must stay declared before turn_ in
// the class.
PluginHistoryDatabase::PluginHistoryDatabase(const QString& root, int capacity)
    : root_(resolvedEntryPath(root)), capacity_(capacity), turn_(turnOf(file())) {}

QString PluginHistoryDatabase::defaultRoot() { return dataFolder() + QStringLiteral("/PluginHistory"); }

QString PluginHistoryDatabase::file() const { return root_ + QStringLiteral("/history.sqlite"); }

// The order matters: folder, then existing files, then the open that may create the database, then
// its mode, then the settings and schema. Callers hold turn_ throughout.
std::shared_ptr<SQLiteConnection> PluginHistoryDatabase::connection() const {
    // The path was resolved at construction; a different result now means it leads somewhere else,
    // for example through a link put there since.
    if (resolvedPath(root_) != root_)
        throw pluginRefusal(sentence::unsafePath);
    makePrivateFolder(root_, true);
    const QString path = file();
    requirePrivateFiles(path);
    std::shared_ptr<SQLiteConnection> connection =
        SQLiteConnection::open(path, {.readOnly = false, .create = true});
    // Runs after the open because the file may not exist before it, and ahead of the statements
    // below because SQLite gives new companion files the mode of the database.
    restrictToOwner(path);
    // This setting and the page limit belong to the connection, not the file, so they are repeated
    // on every open.
    connection->execute(QByteArrayLiteral("PRAGMA synchronous=FULL"));
    // With SQLite's default page of 4096 bytes this caps the file at 32 MiB; a write that needs
    // more fails.
    connection->execute(QByteArrayLiteral("PRAGMA max_page_count=8192"));
    // AUTOINCREMENT does not reuse the numbers of deleted rows, so a sequence kept as a page
    // cursor stays meaningful after pruning.
    connection->execute(QByteArrayLiteral(
        "CREATE TABLE IF NOT EXISTS operations(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, "
        "source TEXT NOT NULL, entry TEXT NOT NULL)"));
    // Rows of one source lie in sequence order in this index, so a page filtered by source needs
    // no sort.
    connection->execute(QByteArrayLiteral("CREATE INDEX IF NOT EXISTS operations_source ON operations(source, sequence)"));
    return connection;
}

QByteArray PluginHistoryDatabase::encoded(const PluginHistoryEntry& entry) {
    QByteArray json = entry.toJson();
    // The limit counts bytes and is inclusive. Text that is not strict UTF-8 gets the same refusal
    // as text that is too long.
    if (json.size() > PluginHistoryEntry::jsonLimit || !isStrictUtf8(json))
        throw pluginRefusal(sentence::tooLarge);
    return json;
}

std::optional<PluginHistoryEntry> PluginHistoryDatabase::decoded(QByteArrayView stored) {
    // Checked before parsing, so an oversized value never reaches the JSON reader.
    if (stored.size() > PluginHistoryEntry::jsonLimit)
        return std::nullopt;
    return PluginHistoryEntry::fromJson(stored);
}

PluginHistoryEntry PluginHistoryDatabase::begin(const QString& plugin, const QString& operation, const QString& source,
                                                const std::optional<Snapshot>& snapshot) {
    // Limits apply to UTF-8 bytes, not characters: "é" counts as 2. The source is measured as
    // given, before it is resolved.
    if (plugin.toUtf8().size() > pluginHistoryLimits::pluginBytes
        || operation.toUtf8().size() > pluginHistoryLimits::operationBytes
        || source.toUtf8().size() > pluginHistoryLimits::sourceBytes)
        throw pluginRefusal(sentence::metadataLimit);

    PluginHistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.plugin = plugin;
    entry.operation = operation;
    // page resolves its filter the same way, so the two must change together or lookups by source
    // stop matching.
    entry.sourcePath = resolvedPath(source);
    try {
        entry.sourceIdentity = identity(entry.sourcePath);
    } catch (const std::exception&) {
        // A file about to be created has no identity yet; `finish` fills it in.
    }
    entry.started = QDateTime::currentDateTimeUtc();
    entry.snapshot = snapshot;
    const QByteArray json = encoded(entry);

    // Declared before the connection and so destroyed after it: the connection is let go while the
    // lock is still held.
    const std::lock_guard turn(*turn_);
    const std::shared_ptr<SQLiteConnection> history = connection();
    history->transaction([&] {
        history->execute(QByteArrayLiteral("INSERT INTO operations(id,source,entry) VALUES(?,?,?)"),
                         {textValue(canonicalUuid(entry.id)), textValue(entry.sourcePath), SQLiteValue::text(json)});
        // Insert and prune share a transaction, so they take effect together. The new row counts:
        // with a capacity of 1000 and rows 1 to 1000, inserting 1001 keeps 2 to 1001 and deletes
        // 1. Rows of all sources compete for the same places.
        history->execute(QByteArrayLiteral("DELETE FROM operations WHERE sequence NOT IN "
                                           "(SELECT sequence FROM operations ORDER BY sequence DESC LIMIT ?)"),
                         {SQLiteValue::integer(capacity_)});
    });
    return entry;
}

// Builds the new JSON from the caller's copy without reading the stored row, so whatever that copy
// holds replaces what begin saved. The source column stays as it was.
void PluginHistoryDatabase::finish(const PluginHistoryEntry& entry, bool committed,
                                   std::optional<std::int64_t> changedRows) {
    PluginHistoryEntry finished = entry;
    if (committed) {
        // An identity found by begin is kept; only a file that had none is looked up again after
        // the write.
        if (!finished.sourceIdentity) {
            try {
                finished.sourceIdentity = identity(finished.sourcePath);
            } catch (const std::exception&) {
                // Stays absent: the written file cannot be identified now.
            }
        }
        finished.outcome = QStringLiteral("committed");
        finished.changedRows = changedRows;
    } else {
        finished.outcome = QStringLiteral("notCommitted");
        finished.changedRows.reset();
    }
    finished.finished = QDateTime::currentDateTimeUtc();
    // The number lives in the sequence column, and page fills it in from there.
    finished.sequence = 0;
    const QByteArray json = encoded(finished);

    const std::lock_guard turn(*turn_);
    const std::shared_ptr<SQLiteConnection> history = connection();
    // The change this records has happened: wait for another window's record longer than the
    // usual 1.2 s rather than lose it. A begin that meets a busy history fails before its write.
    history->execute(QByteArrayLiteral("PRAGMA busy_timeout=15000"));
    history->execute(QByteArrayLiteral("UPDATE operations SET entry=? WHERE id=?"),
                     {SQLiteValue::text(json), textValue(canonicalUuid(finished.id))});
    // changes() counts the rows of the latest write on this same connection, so it must directly
    // follow the UPDATE. The id is unique, so the count is 1, or 0 when the row has been pruned.
    SQLiteStatement changes = history->prepare(QByteArrayLiteral("SELECT changes()"));
    if (!changes.step() || changes.value(0) != SQLiteValue::integer(1))
        throw pluginRefusal(sentence::expired);
}

QString PluginHistoryDatabase::identity(const QString& path) { return identityOf(path); }

QString PluginHistoryDatabase::identityOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    if (!S_ISREG(info.st_mode))
        throw pluginRefusal(sentence::cannotIdentify);
    const std::optional<FileIdentity> identity = fileIdentity(path, false);
    // The failure arrives as an empty value, so the error number is supplied here instead of being
    // read from errno.
    if (!identity)
        throw FileError::fromErrno(ENOENT, QStringLiteral("inspect"), path);
    return fileIdentityText(path, *identity);
}

std::optional<PluginHistoryEntry> PluginHistoryDatabase::entry(const QUuid& id) const {
    const std::lock_guard turn(*turn_);
    const std::shared_ptr<SQLiteConnection> history = connection();
    SQLiteStatement statement =
        history->prepare(QByteArrayLiteral("SELECT entry FROM operations WHERE id=?"), {textValue(canonicalUuid(id))});
    if (!statement.step())
        return std::nullopt;
    const SQLiteValue stored = statement.value(0);
    // A TEXT column in SQLite can still hold a blob, so the kind is checked before the bytes are
    // used.
    if (stored.kind() != SQLiteValue::Kind::Text)
        return std::nullopt;
    return decoded(stored.bytes());
}

QList<PluginHistoryEntry> PluginHistoryDatabase::page(const std::optional<QString>& source,
                                                      std::optional<std::int64_t> before, int limit) const {
    if (limit < 1 || limit > largestPage || (before && *before < 1))
        throw pluginRefusal(sentence::invalidPage);
    const std::lock_guard turn(*turn_);
    const std::shared_ptr<SQLiteConnection> history = connection();
    QByteArray sql = QByteArrayLiteral("SELECT sequence,entry FROM operations WHERE sequence < ?");
    // Without a cursor the bound is the largest integer, so one query serves both cases. With rows
    // 1 to 120 and a limit of 50, the first page is 120 to 71; before = 71 then gives 70 to 21.
    QList<SQLiteValue> values{SQLiteValue::integer(before.value_or(std::numeric_limits<std::int64_t>::max()))};
    if (source) {
        // Only fixed text joins the query. Values are appended in the order of their question
        // marks: cursor, source, limit.
        sql += " AND source=?";
        values.append(textValue(resolvedPath(*source)));
    }
    sql += " ORDER BY sequence DESC LIMIT ?";
    values.append(SQLiteValue::integer(limit));

    QList<PluginHistoryEntry> entries;
    SQLiteStatement statement = history->prepare(sql, values);
    while (statement.step()) {
        const SQLiteValue sequence = statement.value(0);
        const SQLiteValue stored = statement.value(1);
        if (sequence.kind() != SQLiteValue::Kind::Integer || stored.kind() != SQLiteValue::Kind::Text)
            throw pluginRefusal(sentence::invalidRecord);
        std::optional<PluginHistoryEntry> entry = decoded(stored.bytes());
        // One unreadable row fails the whole page, whereas entry reports an oversized value as
        // absent.
        if (!entry)
            throw pluginRefusal(sentence::invalidRecord);
        entry->sequence = sequence.integerValue();
        entries.append(std::move(*entry));
    }
    return entries;
}

} // namespace orvik
