/*
 * Compares two read-only snapshots of one SQLite database and keeps the changed row keys in a
 * temporary result store that can be browsed afterwards. A comparison first drops the earlier
 * result, creates and locks a private folder, opens the store there, attaches both snapshots and
 * then compares schema objects by their definitions. Tables with equal definitions are also
 * compared row by row in SQL. Paging and cell lookups then use the plans, connection and leases
 * that the comparison left behind, so they work only between a comparison and the next close.
 * Public calls are queued on one executor, which gives that shared state its order.
 */
#include "OrvikCore/Snapshots/DatabaseDiffService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace orvik {

namespace {

// The prefix is used both to name a new result folder and to find leftovers in the sweep. Together
// with the lock name it has to stay the same in both places, or leftover folders would no longer
// be recognised.
const char resultPrefix[] = "orvik-diff-";
const char lockName[] = "lock";
const char storeName[] = "results.sqlite";

// Only one comparison runs in the whole process at a time; it is tried, never waited for.
std::atomic_flag comparisonLock = ATOMIC_FLAG_INIT;

// Takes the process-wide flag for the lifetime of a scope. The destructor clears it only when this
// object set it; otherwise a refused attempt would release the lock of the comparison that is
// still running.
class ComparisonLockHold {
public:
    // test_and_set returns the previous value, so a false result means the flag was free and now
    // belongs to this object. Acquire here pairs with release in the destructor.
    ComparisonLockHold() : held_(!comparisonLock.test_and_set(std::memory_order_acquire)) {}
    ~ComparisonLockHold() {
        if (held_)
            comparisonLock.clear(std::memory_order_release);
    }
    // A copy would also believe it holds the flag and would clear it a second time, possibly while
    // another comparison owns it.
    ComparisonLockHold(const ComparisonLockHold&) = delete;
    ComparisonLockHold& operator=(const ComparisonLockHold&) = delete;
    bool held() const noexcept { return held_; }

private:
    bool held_;
};

QString quoted(const QString& name) { return quoteIdentifier(name); }

// A file URI naming `path` read-only. Every byte outside the unreserved set and "/" is
// percent-encoded, so "?", "#" and "%" in a folder name stay part of the path.
QByteArray readOnlyURI(const QString& path) {
    // On a UTF-8 file system "/a b?" becomes "file:/a%20b%3F?mode=ro": the only bare question mark
    // is the one that starts the query, so SQLite cannot take part of a file name for a parameter.
    QByteArray uri = QByteArrayLiteral("file:");
    const QByteArray bytes = QFile::encodeName(path);
    static const char hex[] = "0123456789ABCDEF";
    // The loop works on encoded bytes, not characters, so a non-ASCII character yields one escape
    // per byte. The cast to unsigned keeps the shift and mask below within the 16 hex digits for
    // bytes above 0x7F.
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                           byte == '~' || byte == '/';
        if (plain) {
            uri.append(c);
        } else {
            uri.append('%');
            uri.append(hex[byte >> 4]);
            uri.append(hex[byte & 0x0f]);
        }
    }
    uri.append("?mode=ro");
    return uri;
}

// The text encoding in the header of a snapshot's database file; UTF-8 for an empty or unreadable
// file (attaching it then reports what is wrong). The read never waits on a file that is not a
// regular one; the check before attaching refuses it.
QByteArray fileEncoding(const QString& path) {
    const QByteArray header = readLeadingBytes(path, 60);
    // The bytes read below end at offset 59, so a shorter file has no complete encoding field.
    if (header.size() < 60)
        return QByteArrayLiteral("UTF-8");
    // SQLite stores the encoding as a four-byte big-endian number at offset 56. The bytes 0, 0, 0,
    // 2 therefore mean UTF-16le, and a nonzero byte among the first three makes the number none of
    // the known values.
    const auto byte = static_cast<unsigned char>(header.at(59));
    if (header.at(56) != 0 || header.at(57) != 0 || header.at(58) != 0)
        return QByteArrayLiteral("UTF-8");
    if (byte == 2)
        return QByteArrayLiteral("UTF-16le");
    if (byte == 3)
        return QByteArrayLiteral("UTF-16be");
    return QByteArrayLiteral("UTF-8");
}

QString hexText(const unsigned char* p, std::int64_t n) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n)).toHex());
}

// The characters between double quotes, with backslash escapes for quotes, backslashes and
// control characters (line breaks included), so the preview stays on one line.
QString quotedText(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out.append(u'"');
    for (const QChar c : text) {
        // The switch works on UTF-16 units. Surrogate halves match no escape and are copied one
        // after the other, so characters beyond the basic plane survive unchanged.
        switch (c.unicode()) {
        case u'\\':
            out.append(QLatin1String("\\\\"));
            break;
        case u'"':
            out.append(QLatin1String("\\\""));
            break;
        case u'\'':
            out.append(QLatin1String("\\'"));
            break;
        case 0:
            out.append(QLatin1String("\\0"));
            break;
        case u'\t':
            out.append(QLatin1String("\\t"));
            break;
        case u'\n':
            out.append(QLatin1String("\\n"));
            break;
        case u'\r':
            out.append(QLatin1String("\\r"));
            break;
        default: {
            const char16_t u = c.unicode();
            if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029)
                out.append(QStringLiteral("\\u%1").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0')));
            else
                out.append(c);
        }
        }
    }
    out.append(u'"');
    return out;
}

// What the progress handler of a table comparison looks at.
struct TableWatch {
    // An absolute time on the same clock as the pointer below, not a duration. The clock is only
    // borrowed, so it must outlive the period in which the handler is installed.
    double deadline;
    CancellationToken token;
    const MonotonicClock* clock;
};

// A nonzero return makes SQLite interrupt the running statement. The resulting error does not say
// whether cancellation or the deadline caused it, so compareTable checks both again afterwards.
int tableProgress(void* context) {
    const auto* watch = static_cast<const TableWatch*>(context);
    return watch->token.isCancelled() || (*watch->clock)() >= watch->deadline ? 1 : 0;
}

// The value-difference predicate over pairs of arguments (a1, b1, a2, b2, ...): 1 when any pair
// differs in storage class, in text or blob bytes (as stored, whatever the encoding), in integer
// value or in the bits of a real, as the row guards compare values: 0.0 and -0.0 differ, which no
// SQL expression of SQLite's own tells apart. A comparison of a million rows spends most of its
// time here, and one call per row costs a fraction of typeof and CAST calls per column.
void valuesDiffer(sqlite3_context* context, int count, sqlite3_value** values) {
    // Arguments are read two at a time, and a last argument without a partner is ignored. With (1,
    // 1, 'x', 'y') the first pair is equal, the second differs, and the result is 1.
    for (int i = 0; i + 1 < count; i += 2) {
        sqlite3_value* a = values[i];
        sqlite3_value* b = values[i + 1];
        const int type = sqlite3_value_type(a);
        // Storage classes are compared first, so integer 1 and real 1.0 count as different
        // although SQL's own equality would call them equal.
        bool differs = type != sqlite3_value_type(b);
        if (!differs) {
            switch (type) {
            case SQLITE_INTEGER:
                differs = sqlite3_value_int64(a) != sqlite3_value_int64(b);
                break;
            case SQLITE_FLOAT:
                differs = std::bit_cast<std::uint64_t>(sqlite3_value_double(a)) !=
                          std::bit_cast<std::uint64_t>(sqlite3_value_double(b));
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                // The blob accessor gives a text's stored bytes without conversion, as CAST AS BLOB.
                const void* left = sqlite3_value_blob(a);
                // The length is asked for after the blob pointer, so that it describes the same
                // stored representation and not a converted text.
                const int leftBytes = sqlite3_value_bytes(a);
                const void* right = sqlite3_value_blob(b);
                const int rightBytes = sqlite3_value_bytes(b);
                // A zero-length value may come with a null pointer, so memcmp runs only when the
                // equal length is above zero.
                differs = leftBytes != rightBytes || (leftBytes > 0 && std::memcmp(left, right, static_cast<size_t>(leftBytes)) != 0);
                break;
            }
            // What is left is NULL against NULL, which counts as equal here, unlike in an SQL
            // comparison with the equals operator.
            default:
                break;
            }
        }
        // One differing pair settles the answer for the whole call, so the remaining columns are
        // not examined.
        if (differs) {
            sqlite3_result_int(context, 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

const char differsFunction[] = "orvik_values_differ";
// Column pairs per call, well inside SQLite's limit on function arguments.
constexpr int pairsPerCall = 50;

// What stopped SQLite from reading a table's rows, in a sentence: a generated column calling a
// function that only the database's own program defines, or SQLite's message.
QString unreadableRows(const QString& message) {
    // Both wordings are handled because SQLite reports a missing function differently when it
    // prepares a statement and when it meets one in a schema. "unknown function: tag()" and "no
    // such function: tag" both give the name tag.
    for (const QLatin1String prefix : {QLatin1String("unknown function: "), QLatin1String("no such function: ")}) {
        if (!message.startsWith(prefix))
            continue;
        QString name = message.mid(prefix.size());
        if (name.endsWith(QLatin1String("()")))
            name.chop(2);
        return QStringLiteral("A generated column calls the function ") + isolatedName(name) +
               QStringLiteral(", which is not available here; rows were not compared.");
    }
    return message;
}

// The two known error types carry wording meant for display, so they are tried before the generic
// what() text, which is read as UTF-8.
QString describe(const std::exception& error) {
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->errorDescription();
    if (const auto* file = dynamic_cast<const FileError*>(&error))
        return file->description();
    return QString::fromUtf8(error.what());
}

} // namespace

// MARK: - Summary

DifferenceSummary::DifferenceSummary(const QList<TableDifference>& differences) {
    // The counters overlap on purpose of the tests below: an added table raises both
    // excludedTables and schemaChanges, while an added index raises only schemaChanges. Row counts
    // are summed only for entries that were really compared.
    for (const TableDifference& entry : differences) {
        const bool compared = entry.compared();
        if (compared) {
            ++comparedTables;
            if (entry.inserted + entry.updated + entry.deleted > 0)
                ++changedTables;
            inserted += entry.inserted;
            updated += entry.updated;
            deleted += entry.deleted;
        }
        if (entry.kind == QLatin1String("table") && !compared)
            ++excludedTables;
        if (entry.status == QLatin1String("Added") || entry.status == QLatin1String("Removed") ||
            entry.status == QLatin1String("Schema changed"))
            ++schemaChanges;
    }
}

// MARK: - Service

DatabaseDiffService::DatabaseDiffService(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(monotonicSeconds)) {}

// Called on the executor's own thread, waiting for a queued job would block the very thread that
// has to run it, so the clean-up then runs directly. Waiting in the other case also matters:
// queued jobs capture this and must finish before the members go away.
DatabaseDiffService::~DatabaseDiffService() {
    // The held result goes after the calls already queued, on the service's own thread.
    if (executor_.isCurrent())
        closeNow();
    else
        executor_.run([this] { closeNow(); }).waitForFinished();
}

// The leases are moved into the job, so both snapshots stay leased while the comparison waits for
// its turn.
QFuture<QList<TableDifference>> DatabaseDiffService::compare(std::shared_ptr<SnapshotLease> before,
                                                             std::shared_ptr<SnapshotLease> after, Progress progress,
                                                             CancellationToken token) {
    // The token is made current inside the job rather than given to the executor, so that even a
    // comparison cancelled before its turn first drops the result held until then.
    return executor_.run([this, before = std::move(before), after = std::move(after), progress = std::move(progress),
                          token = std::move(token)] {
        CancellationToken::Scope scope(token);
        return compareNow(before, after, progress);
    });
}

QFuture<void> DatabaseDiffService::close() {
    return executor_.run([this] { closeNow(); });
}

// The job runs in queue order against whatever result is held at that time. If another comparison
// was queued earlier, the table identifier is looked up in that newer result.
QFuture<QList<DifferenceRow>> DatabaseDiffService::rows(const QString& tableID, std::int64_t after, int limit,
                                                        CancellationToken token) {
    return executor_.run([this, tableID, after, limit] { return rowsNow(tableID, after, limit); }, std::move(token));
}

QFuture<QList<DifferenceCell>> DatabaseDiffService::cells(const QString& tableID, std::int64_t rowID,
                                                          CancellationToken token) {
    return executor_.run([this, tableID, rowID] { return cellsNow(tableID, rowID); }, std::move(token));
}

QFuture<SQLPatch> DatabaseDiffService::sqlPatch(const QString& tableID, const QSet<std::int64_t>& rowIDs,
                                                PatchDirection direction, CancellationToken token) {
    return executor_.run([this, tableID, rowIDs, direction] { return buildPatch(tableID, rowIDs, direction); },
                         std::move(token));
}

// Gives an empty string when no result is held.
QFuture<QString> DatabaseDiffService::resultFolder() {
    return executor_.run([this] { return directory_.value_or(QString()); });
}

// The order matters. The connection goes before the leases, because it has the leased snapshot
// files attached, and before the folder that contains its store. The folder lock goes last, so a
// sweep cannot claim the folder while it is being removed. With nothing held every step does
// nothing, so repeated calls are fine.
void DatabaseDiffService::closeNow() noexcept {
    plans_.clear();
    connection_.reset();
    leases_.clear();
    if (directory_) {
        try {
            removeRecursively(*directory_);
        } catch (...) {
            // A result folder that cannot be removed is left to the next start's sweep.
        }
        directory_.reset();
    }
    directoryLock_.reset();
}

QList<TableDifference> DatabaseDiffService::compareNow(const std::shared_ptr<SnapshotLease>& before,
                                                       const std::shared_ptr<SnapshotLease>& after,
                                                       const Progress& progress) {
    // This runs before any check, so a comparison that is refused or already cancelled still
    // discards the earlier result.
    closeNow();
    CancellationToken::checkCurrent();
    // The hold ends when this function returns, not when the result is closed. A finished result
    // that is only being browsed does not block another comparison.
    ComparisonLockHold lock;
    if (!lock.held())
        throw DatabaseError(
            QStringLiteral("Another snapshot comparison is running. Wait for it to finish or cancel it first."), 1);
    // The null tests come first because the snapshots are dereferenced right after them.
    if (!before || !after || before->snapshot().databaseID != after->snapshot().databaseID)
        throw DatabaseError(QStringLiteral("Choose snapshots from the same source history."), 1);
    if (before->snapshot().id == after->snapshot().id)
        throw DatabaseError(QStringLiteral("Choose two different snapshots."), 1);

    // The result folder, locked before anything is put in it so that a sweep leaves it alone.
    const QString folder = privateTemporaryFolder() + u'/' + QString::fromLatin1(resultPrefix) +
                           canonicalUuid(QUuid::createUuid());
    // mkdir fails if the name already exists, and directory_ is set only after it succeeds.
    // closeNow therefore never removes a folder that this service did not create.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("create"), folder);
    directory_ = folder;
    // The leases are kept beyond the comparison because cellsNow reads the values from the
    // attached snapshots later on.
    leases_ = {before, after};

    // Failures of a single table are turned into entries further down, so what arrives here ends
    // the whole comparison. The half-built store, folder and leases are dropped before the error
    // goes on.
    try {
        openResultStore(folder, *before, *after);
        return compareObjects(progress);
    } catch (...) {
        closeNow();
        throw;
    }
}

void DatabaseDiffService::openResultStore(const QString& folder, const SnapshotLease& before,
                                          const SnapshotLease& after) {
    const QString lockPath = folder + u'/' + QString::fromLatin1(lockName);
    // Between mkdir and this lock a sweep may already have removed the folder or the lock file. A
    // link count of zero means the descriptor refers to a deleted file, and a lock on that would
    // keep no later sweep away.
    directoryLock_ = FileLock::tryLock(lockPath, false);
    struct stat status {};
    if (!directoryLock_ || ::fstat(directoryLock_->descriptor(), &status) != 0 || status.st_nlink == 0)
        throw FileError(ENOENT, folder, QStringLiteral("Cannot create %1: it was removed.").arg(folder));
    const QString storePath = folder + u'/' + QString::fromLatin1(storeName);
    {
        // Closed again before SQLite opens the file: closing a descriptor of a file drops
        // every POSIX lock this process holds on it.
        FileDescriptor created(createPrivateFile(storePath));
    }

    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    // Needed for attach, which names the snapshots with file URIs to request read-only mode.
    options.allowURI = true;
    options.cancellation = cancellation_;
    connection_ = SQLiteConnection::open(storePath, options);
    // The count of -1 accepts any number of arguments, since the number of columns varies by
    // table. SQLITE_DIRECTONLY keeps views, triggers and other schema expressions of the attached
    // snapshots from calling the function.
    const int registered =
        sqlite3_create_function_v2(connection_->db(), differsFunction, -1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr, valuesDiffer,
                                   nullptr, nullptr, nullptr);
    if (registered != SQLITE_OK)
        throw connection_->error(registered);
    // The page size takes effect only while the store is still empty, so it is set before the
    // first table is created.
    connection_->execute(QByteArrayLiteral("PRAGMA page_size=4096"));
    // Caps the size of the result store. Reaching the cap surfaces as SQLITE_FULL, which
    // compareTable turns into a readable message.
    connection_->execute(QByteArrayLiteral("PRAGMA max_page_count=") + QByteArray::number(storagePages()));
    // A negative cache size is counted in KiB, so this allows about 2 MiB of page cache.
    connection_->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    // Temporary tables and indexes go to disk, which keeps memory use low when large tables are
    // compared.
    connection_->execute(QByteArrayLiteral("PRAGMA temp_store=FILE"));
    // An attached database must share the main database's text encoding, which can only be
    // chosen before the first write.
    connection_->execute(QByteArrayLiteral("PRAGMA encoding='") + fileEncoding(before.databasePath()) + "'");

    attach(before, QStringLiteral("older"));
    // The store took its encoding from the older snapshot. If the newer one uses another, SQLite
    // refuses to attach it and the whole comparison fails.
    attach(after, QStringLiteral("newer"));
    // A string, blob or row above this limit makes a statement fail with SQLITE_TOOBIG, which
    // compareTable reports as an oversized row.
    sqlite3_limit(connection_->db(), SQLITE_LIMIT_LENGTH, lengthLimit);
}

QList<TableDifference> DatabaseDiffService::compareObjects(const Progress& progress) {
    const std::map<QString, Object> older = objects(QStringLiteral("older"));
    const std::map<QString, Object> newer = objects(QStringLiteral("newer"));
    // One deadline covers all objects. It is tested before each object here, and compareRows also
    // uses it to shorten the budget of a single table.
    const double overallDeadline = clock_() + overallSeconds;

    QList<TableDifference> entries;
    for (const QString& key : keysInOrder(older, newer)) {
        CancellationToken::checkCurrent();
        if (clock_() >= overallDeadline)
            throw DatabaseError(QStringLiteral("Comparison exceeded five minutes. No complete result is available."),
                                1);
        const auto oldIt = older.find(key);
        const auto newIt = newer.find(key);
        TableDifference entry = schemaDifference(oldIt == older.end() ? nullptr : &oldIt->second,
                                                 newIt == newer.end() ? nullptr : &newIt->second);
        // An empty status means that both definitions are equal. Tables then go on to the row
        // comparison, while unchanged indexes, views and triggers are left out of the result.
        if (entry.status.isEmpty()) {
            if (entry.kind != QLatin1String("table"))
                continue;
            if (progress)
                progress(entry.name);
            // The store name is the position the entry is about to take: with two entries already
            // listed it is changes_2. It stays unique because the entry is appended even when its
            // rows could not be compared.
            compareRows(entry, QStringLiteral("changes_") + QString::number(entries.size()), overallDeadline);
        }
        entries.append(entry);
    }
    return entries;
}

// Builds the union of both key sets without duplicates. Keys start with the kind, so the order
// groups objects by kind and then by name. A renamed object has two different keys and shows up as
// one removal and one addition.
std::vector<QString> DatabaseDiffService::keysInOrder(const std::map<QString, Object>& older,
                                                      const std::map<QString, Object>& newer) {
    std::vector<QString> keys;
    keys.reserve(older.size() + newer.size());
    for (const auto& [key, object] : older)
        keys.push_back(key);
    for (const auto& [key, object] : newer)
        if (!older.contains(key))
            keys.push_back(key);
    // UTF-8 bytes sort in code-point order (UTF-16 units would not, past the surrogates).
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return keys;
}

// At least one pointer must be non-null, which holds because keysInOrder takes its keys from these
// two maps. An empty status in the returned entry tells compareObjects that the definitions match.
TableDifference DatabaseDiffService::schemaDifference(const Object* oldObject, const Object* newObject) {
    const Object& object = oldObject ? *oldObject : *newObject;
    TableDifference entry;
    entry.name = object.name;
    entry.kind = object.kind;
    if (!oldObject) {
        entry.status = QStringLiteral("Added");
        entry.explanation = QStringLiteral("Schema object added; rows not compared.");
        entry.afterSQL = newObject->sql;
        return entry;
    }
    if (!newObject) {
        entry.status = QStringLiteral("Removed");
        entry.explanation = QStringLiteral("Schema object removed; rows not compared.");
        entry.beforeSQL = oldObject->sql;
        return entry;
    }
    entry.beforeSQL = oldObject->sql;
    entry.afterSQL = newObject->sql;
    // The stored SQL text is compared exactly, so even a change in spacing or letter case counts
    // as a changed definition and skips the rows.
    if (oldObject->sql != newObject->sql) {
        entry.status = QStringLiteral("Schema changed");
        entry.explanation = QStringLiteral("Definition changed; rows not compared.");
    }
    return entry;
}

// Fills in the entry of one table. An ordinary failure becomes a "Not compared" entry, so the
// other tables are still processed; cancellation passes through and ends the comparison.
void DatabaseDiffService::compareRows(TableDifference& entry, const QString& store, double overallDeadline) {
    try {
        const ComparisonIdentity identity =
            RowIdentityResolver::resolve(*connection_, QStringLiteral("older"), entry.name);
        const ComparisonIdentity newIdentity =
            RowIdentityResolver::resolve(*connection_, QStringLiteral("newer"), entry.name);
        // The statements use one identity for both sides, so the keys must be resolved the same
        // way in both snapshots.
        if (!(identity == newIdentity))
            throw DatabaseError(QStringLiteral("Row identity differs between snapshots."), 1);
        // The table gets its own budget or what is left of the overall time, whichever is shorter.
        // With 10 seconds left overall, a larger table budget is cut to 10.
        const double deadline = std::min(overallDeadline, clock_() + tableSeconds());
        const Counts counts = compareTable(entry.name, identity, store, deadline);
        // Recorded only after compareTable has committed, so rowsNow and cellsNow cannot find a
        // plan for a table whose comparison failed.
        plans_[entry.id()] = Plan{store, entry.name, identity};
        entry.status = QStringLiteral("Compared");
        QStringList keyNames;
        for (const QString& column : identity.columns)
            keyNames.append(isolatedName(column));
        entry.explanation = QStringLiteral("Matched by declared primary key: ") + keyNames.join(QStringLiteral(", "));
        entry.inserted = counts.inserted;
        entry.updated = counts.updated;
        entry.deleted = counts.deleted;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        // An error may be just the effect of a cancellation that interrupted SQLite. Checking the
        // token first keeps such a table from being listed as not comparable.
        CancellationToken::checkCurrent();
        if (const auto* database = dynamic_cast<const DatabaseError*>(&error); database && database->isCancellation())
            throw;
        entry.status = QStringLiteral("Not compared");
        // The text is cut to 600 UTF-16 units so that a long error message cannot swell the
        // result.
        entry.explanation = describe(error).left(600);
    }
}

void DatabaseDiffService::attach(const SnapshotLease& lease, const QString& alias) {
    // The lease checked the file when it was taken; it may have been replaced since.
    requireRegularSnapshotFile(lease.databasePath());
    const QByteArray uri = readOnlyURI(lease.databasePath());
    // The URI is bound as a parameter, so quotes in a path need no SQL escaping. Only the alias is
    // part of the statement text.
    connection_->execute(QByteArrayLiteral("ATTACH DATABASE ? AS ") + quoteIdentifier(alias).toUtf8(),
                         {SQLiteValue::text(uri)});
    // SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, so
    // testing against 1 also rejects an alias that was not attached.
    if (sqlite3_db_readonly(connection_->db(), alias.toUtf8().constData()) != 1)
        throw DatabaseError(QStringLiteral("Snapshot attachment must be genuinely read-only."), 1);
}

std::map<QString, DatabaseDiffService::Object> DatabaseDiffService::objects(const QString& alias) {
    const auto limits = [] {
        return DatabaseError(QStringLiteral("Schema exceeds comparison limits (4096 objects, 64 KiB per definition)."), 1);
    };
    // GLOB treats the underscore literally, where LIKE would match any character. The filter drops
    // SQLite's internal objects, among them automatic indexes, whose sql is NULL. The query asks
    // for one row more than the 4096 named in the message, so that an excess can be noticed
    // without reading the whole schema.
    SQLiteStatement statement = connection_->prepare(QStringLiteral("SELECT name,type,sql FROM ") + quoted(alias) +
                                                     QStringLiteral(".sqlite_schema WHERE name NOT GLOB 'sqlite_*' "
                                                                    "LIMIT 4097"));
    std::map<QString, Object> result;
    std::int64_t total = 0;
    int count = 0;
    sqlite3_stmt* handle = statement.handle();
    while (statement.step()) {
        CancellationToken::checkCurrent();
        if (count >= objectLimit)
            throw limits();
        // The name and definition must both be text. A NULL or blob here, possible in a damaged
        // schema, is refused with the same message as an excess.
        if (sqlite3_column_type(handle, 0) != SQLITE_TEXT || sqlite3_column_type(handle, 2) != SQLITE_TEXT)
            throw limits();
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
        // The byte count is asked for after sqlite3_column_text, so it is the length of the UTF-8
        // form even when the snapshot stores UTF-16.
        const int nameBytes = sqlite3_column_bytes(handle, 0);
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(handle, 2));
        const int sqlBytes = sqlite3_column_bytes(handle, 2);
        if (nameBytes > definitionByteLimit || sqlBytes > definitionByteLimit)
            throw limits();
        // Names and definitions both count towards the budget, which applies to each snapshot
        // separately.
        total += nameBytes + sqlBytes;
        if (total > schemaByteBudget)
            throw DatabaseError(QStringLiteral("Schema exceeds the 4 MiB comparison budget."), 1);
        Object object;
        object.name = QString::fromUtf8(name, nameBytes);
        object.sql = QString::fromUtf8(sql, sqlBytes);
        object.kind = statement.value(1).display();
        // The key may still read the object's strings: std::move is only a cast, and the
        // assignment that empties them runs after the key has been built. Including the kind keeps
        // objects of different kinds apart.
        result[object.kind + u':' + object.name] = std::move(object);
        ++count;
    }
    return result;
}

// Each list element already holds both arguments of a pair, such as "a.x,b.x", so joining with
// commas gives the alternating order that valuesDiffer expects.
QString DatabaseDiffService::different(const QStringList& pairs) {
    return QString::fromLatin1(differsFunction) + u'(' + pairs.join(u',') + u')';
}

// Builds the key condition of a join. Left columns carry the names from the identity, while the
// right names are passed in, because the result store calls its keys o0, n0 and so on. Both lists
// must have the same length and order.
QString DatabaseDiffService::match(const ComparisonIdentity& identity, const QString& left, const QString& right,
                                   const QStringList& rightKeys) {
    QStringList parts;
    // The collation is stated explicitly so that keys match by the rule recorded in the identity.
    // A key id with BINARY, matched against o0 of r, gives a.id COLLATE BINARY = r.o0 apart from
    // quoting.
    for (qsizetype i = 0; i < identity.columns.size(); ++i)
        parts.append(left + u'.' + quoted(identity.columns[i]) + QStringLiteral(" COLLATE ") +
                     quoted(identity.collations.value(i)) + QStringLiteral(" = ") + right + u'.' +
                     quoted(rightKeys.value(i)));
    return parts.join(QStringLiteral(" AND "));
}

// Builds the three selections that fill a result store. For a table with the single key id the
// store columns are o0 and n0: an inserted row supplies NULL and b.id, an updated one a.id and
// b.id, a deleted one a.id and NULL.
DatabaseDiffService::TableStatements DatabaseDiffService::tableStatements(const QString& table,
                                                                          const ComparisonIdentity& identity) {
    const QString T = quoted(table);
    const qsizetype k = identity.columns.size();
    const QString OLD = QStringLiteral("older.") + T + QStringLiteral(" a");
    const QString NEW = QStringLiteral("newer.") + T + QStringLiteral(" b");
    QStringList oColumns;
    QStringList nColumns;
    QStringList akeys;
    QStringList bkeys;
    QStringList nulls;
    // The old and new key are stored separately because keys that match under a collation can
    // still differ in their bytes, for example 'A' and 'a' under NOCASE.
    for (qsizetype i = 0; i < k; ++i) {
        oColumns.append(quoted(QStringLiteral("o") + QString::number(i)));
        nColumns.append(quoted(QStringLiteral("n") + QString::number(i)));
        akeys.append(QStringLiteral("a.") + quoted(identity.columns[i]));
        bkeys.append(QStringLiteral("b.") + quoted(identity.columns[i]));
        nulls.append(QStringLiteral("NULL"));
    }
    TableStatements statements;
    statements.columns = (oColumns + nColumns).join(u',');
    const QString AKEYS = akeys.join(u',');
    const QString BKEYS = bkeys.join(u',');
    const QString NULLS = nulls.join(u',');
    const QString MATCH = match(identity, QStringLiteral("a"), QStringLiteral("b"), identity.columns);
    // The value-difference predicate for every column: one call per row (per 50 columns).
    QStringList calls;
    // Wide tables need several calls: 120 columns give groups of 50, 50 and 20, joined with OR, so
    // a difference in one group is enough to select the row.
    for (qsizetype start = 0; start < identity.allColumns.size(); start += pairsPerCall) {
        QStringList arguments;
        for (qsizetype i = start; i < std::min(identity.allColumns.size(), start + pairsPerCall); ++i) {
            const QString column = quoted(identity.allColumns[i]);
            arguments.append(QStringLiteral("a.") + column + QStringLiteral(",b.") + column);
        }
        calls.append(different(arguments));
    }
    const QString DIFF = calls.join(QStringLiteral(" OR "));
    // Rows without a partner are found by a left join whose first partner key is NULL: a matched
    // partner's key equals a key value and is never NULL. SQLite runs this as one cursor with a
    // seek per row, where a NOT EXISTS subquery would reopen its cursor for every row (several
    // times slower on large tables); the rows selected are the same.
    const QString firstA = QStringLiteral("a.") + quoted(identity.columns.value(0));
    const QString firstB = QStringLiteral("b.") + quoted(identity.columns.value(0));
    // The order inserted, updated, deleted is fixed, because compareTable assigns its three counts
    // by position.
    statements.selections = {
        QStringLiteral("SELECT 'Inserted',") + NULLS + u',' + BKEYS + QStringLiteral(" FROM ") + NEW +
            QStringLiteral(" LEFT JOIN ") + OLD + QStringLiteral(" ON ") + MATCH + QStringLiteral(" WHERE ") + firstA +
            QStringLiteral(" IS NULL"),
        QStringLiteral("SELECT 'Updated',") + AKEYS + u',' + BKEYS + QStringLiteral(" FROM ") + OLD +
            QStringLiteral(" JOIN ") + NEW + QStringLiteral(" ON ") + MATCH + QStringLiteral(" WHERE ") + DIFF,
        QStringLiteral("SELECT 'Deleted',") + AKEYS + u',' + NULLS + QStringLiteral(" FROM ") + OLD +
            QStringLiteral(" LEFT JOIN ") + NEW + QStringLiteral(" ON ") + MATCH + QStringLiteral(" WHERE ") + firstB +
            QStringLiteral(" IS NULL"),
    };
    return statements;
}

// Runs the three selections into a new store table inside one transaction, so a table's changes
// are kept completely or not at all. The progress handler is in place only while this method
// works.
DatabaseDiffService::Counts DatabaseDiffService::compareTable(const QString& table, const ComparisonIdentity& identity,
                                                              const QString& store, double deadline) {
    const TableStatements statements = tableStatements(table, identity);
    const QString& COLS = statements.columns;
    const auto& selections = statements.selections;
    // The id column is left out so that SQLite numbers the rows itself. In the new table ids start
    // at 1, with inserted rows first, then updated, then deleted ones.
    const QString insertInto = QStringLiteral("INSERT INTO ") + store + QStringLiteral("(kind,") + COLS +
                               QStringLiteral(") ");

    sqlite3* db = connection_->db();
    // This lives on the stack and SQLite keeps only its address, so the handler must be removed on
    // every way out of the function.
    TableWatch watch{deadline, CancellationToken::current(), &clock_};
    // The handler is called about every 1000 virtual machine instructions, which lets a long join
    // stop in the middle of a statement.
    sqlite3_progress_handler(db, 1000, tableProgress, &watch);
    try {
        connection_->execute(QByteArrayLiteral("BEGIN"));
        // The key columns have no declared type, so SQLite applies no conversion and keeps each
        // key value in its original storage class.
        connection_->execute(QStringLiteral("CREATE TABLE ") + store + QStringLiteral("(id INTEGER PRIMARY KEY,kind TEXT,") +
                             COLS + u')');
        std::int64_t counts[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            CancellationToken::checkCurrent();
            connection_->execute(insertInto + selections[i]);
            // Read right after the INSERT, because the next statement that changes rows would
            // replace the number.
            counts[i] = sqlite3_changes64(db);
        }
        CancellationToken::checkCurrent();
        connection_->execute(QByteArrayLiteral("COMMIT"));
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        return Counts{counts[0], counts[1], counts[2]};
    } catch (...) {
        // Removed before the clean-up; otherwise a passed deadline or a cancelled token would
        // interrupt the ROLLBACK and DROP below as well.
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        // SQLite's own words, before the clean-up below replaces them; the failure's detail also
        // carries the comparison's statement, which means nothing to the user.
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        // SQLite may already have rolled back by itself, for instance after SQLITE_FULL, and
        // ROLLBACK then fails. That failure is ignored so that it does not hide the original one.
        try {
            connection_->execute(QByteArrayLiteral("ROLLBACK"));
        } catch (...) {
        }
        try {
            connection_->execute(QStringLiteral("DROP TABLE IF EXISTS ") + store);
        } catch (...) {
        }
        // Cancellation is checked before the deadline because the same handler serves both. When
        // both apply, the cancellation wins and no entry is made for the table.
        CancellationToken::checkCurrent();
        if (clock_() >= deadline)
            throw DatabaseError(QStringLiteral("Table comparison exceeded its time budget; no row counts were retained."), 1);
        // Rethrows the exception held by the outer handler so that it can be sorted by type.
        // Errors other than DatabaseError leave this block unchanged.
        try {
            throw;
        } catch (const DatabaseError& error) {
            if (error.primaryCode() == SQLITE_TOOBIG)
                throw DatabaseError(QStringLiteral("A row exceeds the 1 MiB comparison limit; rows were not compared."), 1);
            if (error.primaryCode() == SQLITE_FULL)
                throw DatabaseError(
                    QStringLiteral("Comparison result storage reached its 64 MiB budget or the disk is full; rows were "
                                   "not compared."),
                    1);
            // Keeps the original error code, so callers can still classify the failure after the
            // text has been replaced.
            throw DatabaseError(unreadableRows(message), error.code());
        }
    }
}

// MARK: - Change rows

QString DatabaseDiffService::preview(sqlite3_stmt* statement, int column) {
    // The storage class of the value decides the format, not the declared column type, so one
    // column may show INTEGER in one row and TEXT in another.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QStringLiteral("INTEGER ") + QString::number(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return QStringLiteral("REAL ") + formatRealText(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        const auto* bytes = sqlite3_column_text(statement, column);
        // Read after sqlite3_column_text, so this is the length in UTF-8 bytes, and it is also the
        // number shown for shortened values.
        const std::int64_t size = sqlite3_column_bytes(statement, column);
        if (size == 0 || !bytes)
            return QStringLiteral("TEXT \"\"");
        const std::int64_t shown = std::min(size, textPreviewBytes);
        if (isStrictUtf8(bytes, shown)) {
            QString text = QStringLiteral("TEXT ") +
                           quotedText(QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(shown)));
            if (size > textPreviewBytes)
                text += QStringLiteral("\u2026 [") + QString::number(size) + QStringLiteral(" bytes]");
            return text;
        }
        // Text whose examined bytes are not strict UTF-8 is shown in hex, so the stored bytes stay
        // visible instead of turning into replacement characters.
        return QStringLiteral("TEXT UTF-8 hex ") + hexText(bytes, shown) +
               (size > textPreviewBytes ? QStringLiteral("\u2026") : QString()) + QStringLiteral(" [") +
               QString::number(size) + QStringLiteral(" bytes]");
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        const std::int64_t size = sqlite3_column_bytes(statement, column);
        // SQLite returns a null pointer for an empty blob, so it gets a fixed text and never
        // reaches the hex conversion.
        if (size == 0 || !bytes)
            return QStringLiteral("BLOB (0 bytes)");
        // The size in brackets is that of the whole blob, even when only its start is shown. The
        // two bytes 0A FF appear as "BLOB hex 0aff [2 bytes]".
        return QStringLiteral("BLOB hex ") + hexText(bytes, std::min(size, blobPreviewBytes)) +
               (size > blobPreviewBytes ? QStringLiteral("\u2026") : QString()) + QStringLiteral(" [") +
               QString::number(size) + QStringLiteral(" bytes]");
    }
    default:
        return QStringLiteral("NULL");
    }
}

// Pages by id: the caller passes the last id it has seen, and 0 starts at the beginning because
// ids start at 1. Unlike an offset, this does not step over earlier rows again for each page.
QList<DifferenceRow> DatabaseDiffService::rowsNow(const QString& tableID, std::int64_t after, int limit) {
    const auto plan = plans_.find(tableID);
    if (!connection_ || plan == plans_.end())
        throw DatabaseError(QStringLiteral("No row comparison is available for this table."), 1);
    // A limit of zero or below becomes 1, and one above pageLimit is reduced to it.
    const int clamped = std::clamp(limit, 1, pageLimit);
    const ComparisonIdentity& identity = plan->second.identity;
    const int k = static_cast<int>(identity.columns.size());
    SQLiteStatement statement =
        connection_->prepare(QStringLiteral("SELECT * FROM ") + plan->second.store +
                                 QStringLiteral(" WHERE id > ? ORDER BY id LIMIT ?"),
                             {SQLiteValue::integer(after), SQLiteValue::integer(clamped)});
    sqlite3_stmt* handle = statement.handle();
    QList<DifferenceRow> result;
    while (statement.step()) {
        CancellationToken::checkCurrent();
        if (sqlite3_column_type(handle, 0) != SQLITE_INTEGER)
            continue;
        DifferenceRow row;
        row.id = sqlite3_column_int64(handle, 0);
        row.kind = statement.value(1).display();
        // The columns are id, kind, the old keys and then the new keys. With two key columns the
        // old keys are at 2 and 3 and the new ones at 4 and 5. An inserted row has NULL old keys,
        // so its identity is read from 4.
        const int start = row.kind == QLatin1String("Inserted") ? 2 + k : 2;
        QStringList parts;
        for (int i = 0; i < k; ++i)
            parts.append(identity.columns[i] + u'=' + preview(handle, start + i));
        row.identity = parts.join(QStringLiteral(", "));
        result.append(row);
    }
    return result;
}

// The store holds only keys, so the values of a row are fetched from both attached snapshots when
// they are asked for. That is why the connection and the leases outlive the comparison.
QList<DifferenceCell> DatabaseDiffService::cellsNow(const QString& tableID, std::int64_t rowID) {
    const auto plan = plans_.find(tableID);
    if (!connection_ || plan == plans_.end())
        throw DatabaseError(QStringLiteral("No row comparison is available."), 1);
    const ComparisonIdentity& identity = plan->second.identity;
    const QString T = quoted(plan->second.table);
    const int m = static_cast<int>(identity.allColumns.size());
    QStringList selection;
    for (const QString& column : identity.allColumns)
        selection.append(QStringLiteral("a.") + quoted(column));
    for (const QString& column : identity.allColumns)
        selection.append(QStringLiteral("b.") + quoted(column));
    // The predicate is called once per column here, unlike in the comparison itself, because each
    // cell needs its own changed flag.
    for (const QString& column : identity.allColumns)
        selection.append(different({QStringLiteral("a.") + quoted(column) + QStringLiteral(",b.") + quoted(column)}));
    QStringList oKeys;
    QStringList nKeys;
    for (qsizetype i = 0; i < identity.columns.size(); ++i) {
        // These names must match the key columns that tableStatements gives the store.
        oKeys.append(QStringLiteral("o") + QString::number(i));
        nKeys.append(QStringLiteral("n") + QString::number(i));
    }
    // The left joins keep the store row even when one side has no partner. For an inserted row the
    // old keys are NULL and match nothing, so the values of a come back as NULL; a deleted row
    // does the same for b.
    const QString sql = QStringLiteral("SELECT r.kind,") + selection.join(u',') + QStringLiteral(" FROM ") +
                        plan->second.store + QStringLiteral(" r LEFT JOIN older.") + T + QStringLiteral(" a ON ") +
                        match(identity, QStringLiteral("a"), QStringLiteral("r"), oKeys) +
                        QStringLiteral(" LEFT JOIN newer.") + T + QStringLiteral(" b ON ") +
                        match(identity, QStringLiteral("b"), QStringLiteral("r"), nKeys) +
                        QStringLiteral(" WHERE r.id=?");
    SQLiteStatement statement = connection_->prepare(sql, {SQLiteValue::integer(rowID)});
    if (!statement.step())
        throw DatabaseError(QStringLiteral("This comparison row is no longer available."), 1);
    sqlite3_stmt* handle = statement.handle();
    const QString kind = statement.value(0).display();
    const bool inserted = kind == QLatin1String("Inserted");
    const bool deleted = kind == QLatin1String("Deleted");
    const bool updated = kind == QLatin1String("Updated");
    QList<DifferenceCell> result;
    result.reserve(m);
    for (int i = 0; i < m; ++i) {
        DifferenceCell cell;
        cell.column = identity.allColumns[i];
        // The missing side is left unset instead of being previewed, since the join's NULL would
        // look like a stored NULL value.
        if (!inserted)
            cell.before = preview(handle, 1 + i);
        if (!deleted)
            cell.after = preview(handle, 1 + m + i);
        // After the kind at 0 come m old values, m new values and m flags. With three columns
        // these are at 1 to 3, 4 to 6 and 7 to 9, so the flag of the second column is at 8.
        const int flag = 1 + 2 * m + i;
        // The flag is used only for updated rows. In an inserted or deleted row every cell counts
        // as changed, even one whose value is NULL.
        cell.changed = updated ? sqlite3_column_type(handle, flag) == SQLITE_INTEGER &&
                                     sqlite3_column_int64(handle, flag) == 1
                               : true;
        result.append(cell);
    }
    return result;
}

// MARK: - Sweep

void DatabaseDiffService::sweepAbandonedResults() {
    try {
        // Uses the same parent folder, prefix and lock name as compareNow and openResultStore, so
        // it finds the folders they create.
        removeAbandonedFolders(privateTemporaryFolder(), resultPrefix, lockName);
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

} // namespace orvik
