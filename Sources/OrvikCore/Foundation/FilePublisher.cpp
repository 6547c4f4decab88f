#include "OrvikCore/Foundation/FilePublisher.h"

#include "OrvikCore/Foundation/FileSweep.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Names tried for a staging file that must be claimed before giving up (another name is tried only
// when a sweep of another publication took the new file before its claim).
constexpr int claimAttempts = 8;

[[noreturn]] void fail(Step step, FileError error) { throw FilePublishError(step, std::move(error)); }

// The staging file of one publication in its open folder. Closes the file and removes its name
// while it still has one, on every way out.
class StagingFile {
public:
    StagingFile(int folder, const QString& folderPath, const FileCalls& calls)
        : folder_(folder), folderPath_(folderPath), calls_(calls) {}
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    ~StagingFile() {
        descriptor_.reset();
        if (named_)
            calls_.unlinkat(folder_, name_.constData());
    }

    const QString& path() const noexcept { return path_; }
    int descriptor() const noexcept { return descriptor_.get(); }

    void create(const FileStaging& staging) {
        int error = 0;
        for (int attempt = 0; attempt < (staging.claim ? claimAttempts : 1); ++attempt) {
            name_ = staging.prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
            path_ = (folderPath_ == u"/" ? folderPath_ : folderPath_ + u'/') + QFile::decodeName(name_);
            int descriptor;
            do
                descriptor = calls_.openat(folder_, name_.constData(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, staging.mode);
            while (descriptor < 0 && errno == EINTR);
            if (descriptor < 0) {
                error = errno;
                break;
            }
            descriptor_ = FileDescriptor(descriptor);
            named_ = true;
            if (!staging.claim || staging.claim(descriptor))
                return;
            // A sweep took the new file before its claim: its name is gone, or goes with ours.
            error = EEXIST;
            descriptor_.reset();
            calls_.unlinkat(folder_, name_.constData());
            named_ = false;
        }
        fail(Step::createStaging, FileError::fromErrno(error, QStringLiteral("create"), path_));
    }

    // 0 once closed, or the errno of the close.
    int close() { return ::close(descriptor_.release()) == 0 ? 0 : errno; }

    // Gives the staging file the name `to` without ever replacing an entry there.
    bool renameExclusive(const QByteArray& to) {
        bool linked = false;
        if (calls_.publishNoReplace(folder_, name_.constData(), to.constData(), linked) != 0)
            return false;
        // The file is published; after a link, a staging name that cannot be removed now is tried
        // again on the way out.
        named_ = linked && calls_.unlinkat(folder_, name_.constData()) != 0;
        return true;
    }

    // Puts the staging file in the place of the entry `to`, in one step.
    bool renameOver(const QByteArray& to) {
        if (calls_.renameat(folder_, name_.constData(), to.constData()) != 0)
            return false;
        named_ = false;
        return true;
    }

private:
    int folder_;
    const QString& folderPath_;
    const FileCalls& calls_;
    FileDescriptor descriptor_;
    QByteArray name_;
    QString path_;
    bool named_ = false;
};

} // namespace

FilePublished publishInFolder(int folder, const QString& folderPath, const QString& path, const FileStaging& staging,
                              const FileContent& write, const FileCalls& calls) {
    StagingFile file(folder, folderPath, calls);
    file.create(staging);
    const std::int64_t count = write(
        StagedFile(file.descriptor(), staging.shownPath.isEmpty() ? file.path() : staging.shownPath, file.path(), calls));
    if (staging.beforeFlush)
        staging.beforeFlush(file.descriptor(), file.path());
    if (calls.sync(file.descriptor()) != 0)
        fail(Step::flush, FileError::ofFileSync(errno));
    if (staging.closeBeforeRename) {
        if (const int error = file.close())
            fail(Step::close, FileError::fromErrno(error, QStringLiteral("write"), file.path()));
    }

    const QByteArray name = QFile::encodeName(path.mid(path.lastIndexOf(u'/') + 1));
    if ((staging.beforeRename ? staging.beforeRename() : FileStaging::Rename::over) == FileStaging::Rename::over) {
        if (!file.renameOver(name))
            fail(Step::replace, FileError::fromErrno(errno, QStringLiteral("replace"), path));
    } else if (!file.renameExclusive(name)) {
        fail(Step::publishNew, FileError::ofMove(errno, file.path(), path));
    }

    // The new name is in place; flushing the folder makes it outlast a crash.
    FilePublished published{count, std::nullopt};
    if (calls.sync(folder) != 0 && (errno != EINVAL || !staging.unflushableFolderCounts))
        published.folderNotFlushed =
            FileError::fromErrno(errno, QStringLiteral("write to disk the folder"), folderPath);
    return published;
}

FilePublished publishFile(const QString& path, const FilePublishing& publishing, const FileContent& write,
                          const FileCalls& calls) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folderPath = path.left(std::max<qsizetype>(1, slash));
    const QByteArray name = QFile::encodeName(path.mid(slash + 1));
    const FileReplacement& replacement = publishing.replacement;
    const bool replacesAny = replacement.kind == FileReplacement::Kind::anyEntry;

    const FileDescriptor folder(
        calls.open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder.isValid())
        fail(Step::openFolder, FileError::fromErrno(errno, QStringLiteral("open"), folderPath));
    if (publishing.holdStaging) {
        for (const QByteArray& leftover : entryNames(folder.get(), publishing.stagingPrefix))
            removeIfUnlocked(folder.get(), leftover);
    }
    // The destination's entry, examined by the caller; none when it is absent.
    const auto look = [&]() -> std::optional<struct stat> {
        struct stat entry {};
        if (calls.fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return std::nullopt;
            fail(Step::inspect, FileError::fromErrno(errno, QStringLiteral("inspect"), path));
        }
        if (publishing.examine)
            publishing.examine(entry);
        return entry;
    };

    // An existing file is replaced only when the replacement allows it: under a confirmed
    // replacement, another file swapped in after the answer was never seen.
    const std::optional<struct stat> before = look();
    if (before && !replacesAny && replacement.confirmedFile != FileMark::of(*before))
        fail(Step::unconfirmed,
             FileError(EEXIST, path, QStringLiteral("Cannot replace %1: It was not confirmed.").arg(path)));

    FileStaging staging;
    staging.prefix = publishing.stagingPrefix;
    staging.mode = publishing.permissions == FilePublishing::Permissions::privateFile ? 0600 : 0666;
    if (publishing.holdStaging)
        staging.claim = lockNewFile;
    staging.shownPath = publishing.shownPath.isEmpty() ? path : publishing.shownPath;
    if (publishing.permissions == FilePublishing::Permissions::ofReplacedFile) {
        staging.beforeFlush = [&](int file, const QString& stagingPath) {
            const std::optional<struct stat> replaced = look();
            if (replaced && S_ISREG(replaced->st_mode) && calls.fchmod(file, replaced->st_mode & 07777) != 0)
                fail(Step::permissions, FileError::fromErrno(errno, QStringLiteral("write"), stagingPath));
        };
    }
    staging.beforeRename = [&] {
        if (publishing.beforePublishing)
            publishing.beforePublishing();
        const std::optional<struct stat> after = look();
        const bool unchanged =
            replacesAny || (after ? before && replacement.confirmedFile == FileMark::of(*after) : !before);
        if (!unchanged)
            fail(Step::changed,
                 FileError(ESTALE, path, QStringLiteral("Cannot replace %1: It changed meanwhile.").arg(path)));
        return after ? FileStaging::Rename::over : FileStaging::Rename::exclusive;
    };
    return publishInFolder(folder.get(), folderPath, path, staging, write, calls);
}

} // namespace orvik
