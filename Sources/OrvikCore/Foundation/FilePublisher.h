#pragma once

#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace orvik {

// One file at a path as it was seen: the entry itself (a symbolic link is not followed), by
// device, inode, size and modification time. Two marks are equal only for the same, unchanged file.
struct FileMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const FileMark& other) const = default;

    static FileMark of(const struct stat& status);
    // The mark of what is at `path` now; none when nothing is there or it cannot be inspected.
    static std::optional<FileMark> at(const QString& path);
};

// What a publication may put its file in the place of, when an entry stands at the destination.
struct FileReplacement {
    enum class Kind {
        nothing,   // no entry: the destination must stay free until the file takes its name
        confirmed, // only the very file the user confirmed replacing, unchanged at every look
        anyEntry,  // whatever entry is there when the file is published (a link itself, never its target)
    };
    Kind kind = Kind::nothing;
    std::optional<FileMark> confirmedFile;

    static FileReplacement nothing() { return {}; }
    static FileReplacement confirmed(const FileMark& file) { return {Kind::confirmed, file}; }
    static FileReplacement anyEntry() { return {Kind::anyEntry, std::nullopt}; }
};

// A write-only handle on the staging file of one publication. It does not own its descriptor:
// the publisher closes it.
class StagedFile {
public:
    StagedFile(int descriptor, QString shownPath, QString stagingPath, const FileCalls& calls = FileCalls::system())
        : descriptor_(descriptor), shownPath_(std::move(shownPath)), stagingPath_(std::move(stagingPath)),
          calls_(&calls) {}

    int descriptor() const noexcept { return descriptor_; }
    const QString& stagingPath() const noexcept { return stagingPath_; }
    // Writes all of `bytes`, going on after short and interrupted writes; a failure throws
    // FileError naming the publication's shown path.
    void write(QByteArrayView bytes) const;

private:
    int descriptor_;
    QString shownPath_;
    QString stagingPath_;
    const FileCalls* calls_;
};

// How one file is published.
struct FilePublishing {
    enum class Permissions {
        // Created 0600, and kept.
        privateFile,
        // Created with the default permissions under the umask; a regular file it replaces hands
        // on its own permissions before the content is flushed.
        ofReplacedFile,
    };

    // The staging file's name: this prefix and a new upper-case UUID.
    QByteArray stagingPrefix;
    Permissions permissions = Permissions::privateFile;
    // The staging file holds an exclusive flock for as long as it lives, and the staging files of
    // the prefix that nobody holds (left by publications that were killed) go first.
    bool holdStaging = false;
    FileReplacement replacement;
    // The caller's test of an entry found at the destination, at every look; throws to refuse it.
    std::function<void(const struct stat& entry)> examine;
    // Runs once the content is on disk, right before the last look; throws to stop.
    std::function<void()> beforePublishing;
    // The path that failed writes through the handle name; empty: the destination.
    QString shownPath;
};

// What a publication's own steps refuse, with the system's sentence for it (`step()` tells which
// step; callers that have sentences of their own map it). Errors of the caller's `write`,
// `examine` and `beforePublishing` reach the caller unchanged.
class FilePublishError : public FileError {
public:
    enum class Step {
        openFolder,    // the destination's folder cannot be opened
        inspect,       // the destination cannot be inspected
        unconfirmed,   // an entry at the destination that the replacement does not allow
        createStaging, // the staging file cannot be created
        permissions,   // the replaced file's permissions cannot be handed on
        flush,         // the content cannot be flushed
        close,         // the flushed staging file cannot be closed
        changed,       // the destination appeared, vanished or changed before the rename
        replace,       // the rename over the existing entry failed
        publishNew,    // the exclusive rename onto the free name failed
    };

    FilePublishError(Step step, FileError error) : FileError(std::move(error)), step_(step) {}
    Step step() const noexcept { return step_; }

    void raise() const override { throw *this; }
    FilePublishError* clone() const override { return new FilePublishError(*this); }

private:
    Step step_;
};

struct FilePublished {
    std::int64_t count = 0; // what `write` returned
    // The folder could not be flushed: the file is published, as durable as the file system
    // makes it without that flush.
    std::optional<FileError> folderNotFlushed;
};

// Writes the content into the empty staging file; returns a count (rows written, or 0).
using FileContent = std::function<std::int64_t(const StagedFile&)>;

// How `publishInFolder` stages a new file and gives it its name.
struct FileStaging {
    enum class Rename {
        over,      // an ordinary rename: it replaces whatever entry is there, or takes the free name
        exclusive, // it takes the name only while it is free
    };

    // The staging file's name: this prefix and a new upper-case UUID.
    QByteArray prefix;
    // The mode the staging file is created with, under the umask.
    mode_t mode = 0600;
    // Takes hold of the new staging file before anything is written to it; false when a sweep
    // took it first, and then another name is tried (eight names in all).
    std::function<bool(int staging)> claim;
    // The path that failed writes through the handle name; empty: the staging file.
    QString shownPath;
    // Runs once the content is written, before it is flushed; throws to stop.
    std::function<void(int staging, const QString& stagingPath)> beforeFlush;
    // The staging file is closed once it is flushed, before the rename.
    bool closeBeforeRename = false;
    // Runs once the content is on disk, right before the rename, and says how it is renamed;
    // throws to stop. None: `Rename::over`.
    std::function<Rename()> beforeRename;
    // An EINVAL from the folder's flush (a file system that cannot flush a folder) counts as
    // flushed; false: it is reported as any other failed flush.
    bool unflushableFolderCounts = true;
};

// Puts a new file in the place of `path`, which names an entry of the open folder `folder` (opened
// at `folderPath`): the content is written into a staging file created exclusively in that folder
// (never through a link), flushed, and renamed to the destination's name; then the folder is
// flushed, where an EINVAL (a file system that cannot flush a folder) counts as flushed unless the
// staging says otherwise. The
// staging file's own failures throw FilePublishError (`createStaging`, `flush`, `close`, `replace`
// and `publishNew`); those of `write` and the hooks reach the caller unchanged. After any failure
// the staging file is gone and the destination is as it was. Every system call goes through `calls`
// but the close.
FilePublished publishInFolder(int folder, const QString& folderPath, const QString& path, const FileStaging& staging,
                              const FileContent& write, const FileCalls& calls = FileCalls::system());

// Publishes the file at `path`, whose folder the caller has resolved (`resolvedEntryPath`): the
// content is built in a staging file in that folder, flushed, and put in the destination's place
// with one rename: an exclusive rename onto a free name, an ordinary one over an entry the
// replacement allows. The destination is looked at before the staging file is made and again once
// the content is on disk, right before the rename (and, for `ofReplacedFile`, before the flush
// for its permissions). Once the new name is in place the folder is flushed; an EINVAL there (a
// file system that cannot flush a folder) counts as flushed. After any failure the staging file
// is gone and the destination is as it was. Every system call goes through `calls`, but for the
// flock and sweep of `holdStaging`.
FilePublished publishFile(const QString& path, const FilePublishing& publishing, const FileContent& write,
                          const FileCalls& calls = FileCalls::system());

} // namespace orvik
