#include "OrvikCore/Foundation/FilePublisher.h"

#include "OrvikCore/Foundation/FileSweep.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvik {

void StagedFile::write(QByteArrayView bytes) const { calls_->writeAll(descriptor_, bytes, shownPath_); }

FileMark FileMark::of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<FileMark> FileMark::at(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return of(status);
}

namespace {

using Step = FilePublishError::Step;

// Attempts at a held staging file's name before giving up (another name is tried only when a
// sweep of another publication took the new file before its lock).
constexpr int heldStagingAttempts = 8;

[[noreturn]] void fail(Step step, FileError error) { throw FilePublishError(step, std::move(error)); }

// The staging file and the folder it lies in. Closes the staging file, removes its name while it
// still has one and closes the folder, on every way out.
class Publication {
public:
    Publication(const FilePublishing& publishing, const FileCalls& calls, QString folder, QByteArray name)
        : publishing_(publishing), calls_(calls), folderPath_(std::move(folder)), name_(std::move(name)) {}
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    ~Publication() {
        staging_.reset();
        if (stagingNamed_)
            calls_.unlinkat(folder_.get(), stagingName_.constData());
    }

    const QString& stagingPath() const noexcept { return stagingPath_; }
    int staging() const noexcept { return staging_.get(); }

    void openFolder() {
        folder_ = FileDescriptor(calls_.open(QFile::encodeName(folderPath_).constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!folder_.isValid())
            fail(Step::openFolder, FileError::fromErrno(errno, QStringLiteral("open"), folderPath_));
        if (publishing_.holdStaging) {
            for (const QByteArray& name : entryNames(folder_.get(), publishing_.stagingPrefix))
                removeIfUnlocked(folder_.get(), name);
        }
    }

    // The destination's entry, examined by the caller; none when it is absent.
    std::optional<struct stat> look(const QString& path) const {
        struct stat entry {};
        if (calls_.fstatat(folder_.get(), name_.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return std::nullopt;
            fail(Step::inspect, FileError::fromErrno(errno, QStringLiteral("inspect"), path));
        }
        if (publishing_.examine)
            publishing_.examine(entry);
        return entry;
    }

    void createStaging() {
        const bool hold = publishing_.holdStaging;
        const mode_t mode = publishing_.permissions == FilePublishing::Permissions::privateFile ? 0600 : 0666;
        int error = 0;
        for (int attempt = 0; attempt < (hold ? heldStagingAttempts : 1); ++attempt) {
            stagingName_ = publishing_.stagingPrefix +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
            stagingPath_ = (folderPath_ == u"/" ? folderPath_ : folderPath_ + u'/') + QFile::decodeName(stagingName_);
            int descriptor;
            do
                descriptor = calls_.openat(folder_.get(), stagingName_.constData(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            while (descriptor < 0 && errno == EINTR);
            if (descriptor < 0) {
                error = errno;
                break;
            }
            staging_ = FileDescriptor(descriptor);
            stagingNamed_ = true;
            if (!hold || lockNewFile(descriptor))
                return;
            // A sweep took the new file before its lock: its name is gone, or goes with ours.
            error = EEXIST;
            staging_.reset();
            calls_.unlinkat(folder_.get(), stagingName_.constData());
            stagingNamed_ = false;
        }
        fail(Step::createStaging, FileError::fromErrno(error, QStringLiteral("create"), stagingPath_));
    }

    // Gives the staging file the destination's name without ever replacing an entry there.
    bool renameExclusive() {
        bool linked = false;
        if (calls_.publishNoReplace(folder_.get(), stagingName_.constData(), name_.constData(), linked) != 0)
            return false;
        // The file is published; after a link, a staging name that cannot be removed now is tried
        // again on the way out.
        stagingNamed_ = linked && calls_.unlinkat(folder_.get(), stagingName_.constData()) != 0;
        return true;
    }

    // Puts the staging file in the place of the entry at the destination, in one step.
    bool renameOver() {
        if (calls_.renameat(folder_.get(), stagingName_.constData(), name_.constData()) != 0)
            return false;
        stagingNamed_ = false;
        return true;
    }

    // 0 once the folder's entries are on disk, or the errno of the flush.
    int syncFolder() const {
        const int rc = calls_.sync(folder_.get());
        return rc == 0 || errno == EINVAL ? 0 : errno;
    }

private:
    const FilePublishing& publishing_;
    const FileCalls& calls_;
    QString folderPath_;
    QByteArray name_;
    FileDescriptor folder_;
    FileDescriptor staging_;
    QByteArray stagingName_;
    QString stagingPath_;
    bool stagingNamed_ = false;
};

} // namespace

FilePublished publishFile(const QString& path, const FilePublishing& publishing, const FileContent& write,
                          const FileCalls& calls) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder = path.left(std::max<qsizetype>(1, slash));
    const FileReplacement& replacement = publishing.replacement;
    const bool replacesAny = replacement.kind == FileReplacement::Kind::anyEntry;

    Publication publication(publishing, calls, folder, QFile::encodeName(path.mid(slash + 1)));
    publication.openFolder();
    // An existing file is replaced only when the replacement allows it: under a confirmed
    // replacement, another file swapped in after the answer was never seen.
    const std::optional<struct stat> before = publication.look(path);
    if (before && !replacesAny && replacement.confirmedFile != FileMark::of(*before))
        fail(Step::unconfirmed,
             FileError(EEXIST, path, QStringLiteral("Cannot replace %1: It was not confirmed.").arg(path)));

    publication.createStaging();
    const std::int64_t count =
        write(StagedFile(publication.staging(), publishing.shownPath.isEmpty() ? path : publishing.shownPath,
                         publication.stagingPath(), calls));
    if (publishing.permissions == FilePublishing::Permissions::ofReplacedFile) {
        const std::optional<struct stat> replaced = publication.look(path);
        if (replaced && S_ISREG(replaced->st_mode) &&
            calls.fchmod(publication.staging(), replaced->st_mode & 07777) != 0)
            fail(Step::permissions, FileError::fromErrno(errno, QStringLiteral("write"), publication.stagingPath()));
    }
    if (calls.sync(publication.staging()) != 0)
        fail(Step::flush, FileError::ofFileSync(errno));
    if (publishing.beforePublishing)
        publishing.beforePublishing();

    const std::optional<struct stat> after = publication.look(path);
    const bool unchanged =
        replacesAny || (after ? before && replacement.confirmedFile == FileMark::of(*after) : !before);
    if (!unchanged)
        fail(Step::changed,
             FileError(ESTALE, path, QStringLiteral("Cannot replace %1: It changed meanwhile.").arg(path)));
    if (after) {
        if (!publication.renameOver())
            fail(Step::replace, FileError::fromErrno(errno, QStringLiteral("replace"), path));
    } else if (!publication.renameExclusive()) {
        fail(Step::publishNew, FileError::ofMove(errno, publication.stagingPath(), path));
    }

    // The new name is in place; flushing the folder makes it outlast a crash.
    FilePublished published{count, std::nullopt};
    if (const int error = publication.syncFolder())
        published.folderNotFlushed = FileError::fromErrno(error, QStringLiteral("write to disk the folder"), folder);
    return published;
}

} // namespace orvik
