/*
 * Keeps a small key-to-JSON map for each plugin in one JSON file per plugin under a shared root
 * folder, and answers its get, set and remove calls. A call is queued on one serial executor,
 * checked, and then run under an exclusive lock on the folder: leftovers are swept, the plugin's
 * map is read and validated, and a write replaces the whole file by rename. The lock has to be
 * held from before the read until after the rename, or two processes could each write back a map
 * that lacks the other's change. Every refusal is thrown as a DatabaseError, and those raised
 * before the rename leave the stored file as it was.
 */
#include "OrvikCore/Plugins/Runtime/PluginStorage.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FilePublisher.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {
namespace {

// Ends the call by exception, so a check that calls it needs no return path and the code after it
// may rely on the condition that was tested.
[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

bool matches(const QString& text, const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); }

// The name becomes a file name, so the pattern admits no slash and no leading dot: it can neither
// leave the folder nor collide with ".lock" or a hidden staging file. At least two dotted parts
// are needed, so "org.notes" passes and "notes" does not.
bool validPlugin(const QString& plugin) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*)+)")));
    return plugin.toUtf8().size() <= 160 && matches(plugin, pattern);
}

// One to 64 ASCII characters, the first a letter or digit.
bool validKey(const QString& key) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([a-zA-Z0-9][a-zA-Z0-9_.-]{0,63})")));
    return matches(key, pattern);
}

// Whether `value` lies at most `limit` levels above its deepest element or member.
bool nestsWithin(const QJsonValue& value, int level, int limit) {
    // Tested before descending, so the recursion stops one level past the limit however deep the
    // value is. Scalars take a level too: with a limit of 1, [1] passes, while [[1]] fails because
    // its number sits at level 2.
    if (level > limit)
        return false;
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            if (!nestsWithin(element, level + 1, limit))
                return false;
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!nestsWithin(it.value(), level + 1, limit))
                return false;
    }
    return true;
}

// A private regular file: a regular file of ours with exactly one link.
void requireRegular(int fd) {
    // Asks the open descriptor, not the path, so the file checked is the very file that is read or
    // locked afterwards. A second hard link would let the content be changed under another name.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid())
        refuse("Plugin storage must be a private regular file, not a link or device.");
}

using StoredMap = QMap<QString, QString>;

StoredMap readStorage(int fd) {
    requireRegular(fd);
    struct stat status {};
    // Refuses an oversized file before any of it is read; the size is tested again on the bytes
    // read, since the file may change in between.
    if (::fstat(fd, &status) != 0 || status.st_size > PluginStorage::totalLimit)
        refuse("Plugin storage exceeds its quota.");
    const QByteArray bytes = readUpTo(fd, PluginStorage::totalLimit, QStringLiteral("plugin storage"));
    if (bytes.size() > PluginStorage::totalLimit)
        refuse("Plugin storage exceeds its quota.");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        refuse("Plugin storage is corrupt; no values were overwritten.");
    const QJsonObject object = document.object();
    StoredMap stored;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Each value is JSON text held inside a JSON string: the value [1] under key k is stored
        // as {"k":"[1]"}. A bare number or array here therefore means the file is corrupt.
        if (!it.value().isString())
            refuse("Plugin storage is corrupt; no values were overwritten.");
        stored.insert(it.key(), it.value().toString());
    }
    if (stored.size() > PluginStorage::keyLimit)
        refuse("Plugin storage exceeds its key quota.");
    // Stored values must meet the same rules as new ones, so one bad value refuses the whole file,
    // even when the call concerns another key.
    for (const QString& value : std::as_const(stored))
        PluginStorage::validateJSON(value);
    return stored;
}

QByteArray encodeStorage(const StoredMap& stored) {
    CompactJsonWriter writer;
    pluginItemRules::writeObject(writer, stored);
    return writer.take();
}

// Holds the exclusive lock on the folder's ".lock" while it lives.
class StorageLock {
public:
    StorageLock(int folder, const MonotonicClock& clock) {
        // O_NONBLOCK keeps the open from hanging on a pipe put in place of the file, and
        // O_NOFOLLOW makes it fail on a symbolic link; requireRegular then refuses anything else
        // that isn't a plain file.
        fd_ = FileDescriptor(::openat(folder, ".lock", O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_.isValid())
            refuse("Plugin storage lock unavailable.");
        requireRegular(fd_.get());
        const double start = clock();
        while (true) {
            // Tries without blocking and polls every 5 ms, so that a cancelled call can leave the
            // wait. The first try comes before the time check, so a free lock is taken at once; a
            // held one is given up after a second.
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR)
                refuse("Plugin storage is busy.");
            CancellationToken::checkCurrent();
            if (clock() - start >= 1.0)
                refuse("Plugin storage is busy.");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~StorageLock() {
        if (fd_.isValid())
            ::flock(fd_.get(), LOCK_UN);
    }
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

private:
    FileDescriptor fd_;
};

// Writes `bytes` to a new hidden file in `folder`, flushes it and renames it over `target`; the
// hidden file never outlives a failure. Marks `receipt` once the new name is in place.
void publish(const FileCalls& calls, int folder, const QString& folderPath, const QByteArray& target,
             const QByteArray& bytes, PluginWriteReceipt* receipt) {
    FileStaging staging;
    staging.prefix = ".";
    staging.unflushableFolderCounts = false;
    // The last point at which cancellation can still leave the old file in place.
    staging.beforeRename = [] {
        CancellationToken::checkCurrent();
        return FileStaging::Rename::over;
    };
    const auto content = [&](const StagedFile& file) -> std::int64_t {
        qsizetype written = 0;
        // A write may take only part of the bytes: if 4 of 10 are written, the next round starts
        // at offset 4. A result of zero is refused, as repeating it might never end.
        while (written < bytes.size()) {
            CancellationToken::checkCurrent();
            const ssize_t wrote = calls.write(file.descriptor(), bytes.constData() + written,
                                              static_cast<size_t>(bytes.size() - written));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                refuse("Plugin storage write failed.");
            written += wrote;
        }
        return 0;
    };
    FilePublished published;
    try {
        published = publishInFolder(folder, folderPath, folderPath + u'/' + QFile::decodeName(target), staging,
                                    content, calls);
    } catch (const FilePublishError& failure) {
        if (failure.step() == FilePublishError::Step::createStaging)
            refuse("Cannot write plugin storage.");
        if (failure.step() == FilePublishError::Step::flush)
            refuse("Plugin storage flush failed.");
        refuse("Plugin storage publication failed.");
    }
    // The new file is in place: the receipt is marked even when flushing the folder entry fails,
    // because the changed value is visible from now on.
    if (receipt)
        receipt->committed(std::nullopt);
    if (published.folderNotFlushed)
        refuse("Plugin storage flush failed.");
}

// Removes the hidden new files that writers killed before their rename left in `folder`. Called
// under the lock: every writer holds it from creating its hidden file until the rename or the
// removal, so a hidden file seen now belongs to no live writer. A failure to remove is no news.
void sweepAbandonedFiles(int folder) {
    // Lists through a duplicate descriptor because closedir closes the one it was given, while the
    // caller still needs `folder`.
    DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        return;
    QList<QByteArray> abandoned;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        struct stat status {};
        // A staging name is a dot followed by a 36-character UUID, 37 bytes in all. ".lock" and
        // the plugins' own files don't match, so they are never removed.
        if (name.size() == 37 && name.startsWith('.') && !QUuid::fromString(QLatin1StringView(name.mid(1))).isNull()
            && ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            abandoned.append(name);
    }
    ::closedir(listing);
    // Removes only after the listing is finished, so the folder isn't changed while it is being
    // read.
    for (const QByteArray& name : abandoned)
        ::unlinkat(folder, name.constData(), 0);
}

SerialExecutor& storageExecutor() {
    // Never destroyed: calls may still be queued while the process exits.
    static SerialExecutor* const executor = new SerialExecutor(QStringLiteral("Orvik.PluginStorage"));
    return *executor;
}

} // namespace

PluginStorage::PluginStorage(QString root, FileCalls calls, MonotonicClock clock)
    : root_(std::move(root)), calls_(std::move(calls)), clock_(std::move(clock)) {}

// The size is counted in UTF-8 bytes, not characters.
void PluginStorage::validateJSON(const std::optional<QString>& json) {
    if (!json || json->toUtf8().size() > valueLimit)
        refuse("Storage values must be JSON up to 4 KiB.");
    // The document parser takes only arrays and objects: a bare value is read as the one element
    // of an array, which then counts as no level of its own.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + json->toUtf8() + "]", &error);
    // The element count catches text that is only valid inside the added brackets: "1,2" becomes
    // an array of two and empty text an array of none, and both are refused.
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        refuse("Invalid JSON storage value.");
    if (!nestsWithin(document.array().at(0), 0, nestingLimit))
        refuse("Storage nesting exceeds 16 levels.");
}

PluginQueryResult PluginStorage::handle(const QString& plugin, const PluginDatabaseCall& request,
                                        PluginWriteReceipt* receipt) const {
    CancellationToken::checkCurrent();
    const QString& method = request.method;
    const bool get = method == u"storage.get";
    const bool set = method == u"storage.set";
    const bool remove = method == u"storage.remove";
    if (!validPlugin(plugin) || !request.key || !validKey(*request.key) || !(get || set || remove))
        refuse("Invalid storage operation or key.");
    const QString& key = *request.key;
    // Done before the folder is touched; it also refuses an absent value, which is what permits
    // dereferencing request.json further down.
    if (set)
        validateJSON(request.json);

    if (!entryExists(root_))
        makePrivateFolder(root_, true);
    const FileDescriptor folder(::open(QFile::encodeName(root_).constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid())
        refuse("Plugin storage directory is unavailable or a symbolic link.");

    // Declared after `folder`, so it is released before the folder's descriptor closes. Reads take
    // it as well, because the sweep that follows would otherwise delete a live writer's hidden
    // file.
    const StorageLock lock(folder.get(), clock_);
    sweepAbandonedFiles(folder.get());

    const QByteArray fileName = plugin.toUtf8() + ".json";
    StoredMap stored;
    {
        const FileDescriptor file(::openat(folder.get(), fileName.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (file.isValid())
            stored = readStorage(file.get());
        else if (errno != ENOENT)
            refuse("Plugin storage cannot be read safely.");
    }

    if (!get) {
        if (set)
            stored.insert(key, *request.json);
        else
            stored.remove(key);
        const QByteArray bytes = encodeStorage(stored);
        // Tested on the changed map before publishing, so a refused write leaves the old file
        // intact. Replacing a key in a full map adds no entry, and the byte count includes keys
        // and JSON escaping.
        if (stored.size() > keyLimit || bytes.size() > totalLimit)
            refuse("Plugin storage quota exceeded (64 keys / 64 KiB).");
        publish(calls_, folder.get(), root_, fileName, bytes, receipt);
    }

    PluginQueryResult result;
    result.columns = QStringList{QStringLiteral("json")};
    // Looked up after the change, so a set answers with the value just stored, while a remove, or
    // a get of an unknown key, answers with the column and no rows.
    if (const auto found = stored.constFind(key); found != stored.constEnd())
        result.rows.append(QList<PluginSQLValue>{PluginSQLValue{QStringLiteral("text"), found->toUtf8()}});
    return result;
}

QFuture<PluginQueryResult> PluginStorage::call(QString plugin, PluginDatabaseCall request,
                                               std::shared_ptr<PluginWriteReceipt> receipt,
                                               CancellationToken token) const {
    // The task owns copies of the storage object and the arguments, and shares the receipt, so it
    // can run after the caller and this PluginStorage are gone.
    return storageExecutor().run(
        [storage = *this, plugin = std::move(plugin), request = std::move(request), receipt = std::move(receipt)] {
            return storage.handle(plugin, request, receipt.get());
        },
        std::move(token));
}

} // namespace orvik
