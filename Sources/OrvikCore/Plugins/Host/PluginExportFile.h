#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FilePublisher.h"

#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvik {

// The staging file's handle and a file's mark are the file publisher's.
using PluginExportHandle = StagedFile;
using PluginExportFileMark = FileMark;

// Whether a publication may replace a file that already exists at the destination: only the very
// file the user confirmed replacing (the save panel's overwrite question), as it was when they
// answered. Every other caller, and every save that never asked, passes `never()`, so neither a
// file that appears at the destination after the user chose it nor one swapped in for the
// confirmed file is ever replaced unseen.
struct PluginExportReplace {
    // The file whose replacement the user confirmed; none: replace nothing.
    std::optional<PluginExportFileMark> confirmedFile;

    static PluginExportReplace never() { return {}; }
    static PluginExportReplace confirmed(const PluginExportFileMark& file) { return {file}; }
};

// The one routine through which every file a plugin produces (plugin-formatted and native exports,
// saved command outputs) reaches the disk, by the file publisher (`publishFile`). The content is
// built in a private staging file (".orvik-plugin-export-" and an upper-case UUID, mode 0600) in
// the destination's folder, flushed, and put in the destination's place with one rename: an
// exclusive rename when the destination did not exist, an ordinary one over an existing file only
// when it is the file whose replacement the user confirmed, found unchanged (device, inode, size
// and modification time) both at the first inspection and at the last one, right before the
// rename.
//
// With a `source` (the database file whose data is exported), neither that file, its "-wal",
// "-shm" and "-journal" companions, nor another name for any of them can be a destination; nothing
// inside the snapshot store or anywhere in the application's own data folder (approvals, plugin
// packages, history, automations) ever can. Once the new name is in place the folder is flushed;
// a failed flush neither undoes nor fails the publication. Every refusal is a DatabaseError with code 1 (the sentences
// in `pluginExportSentence`); errors thrown by `check` and `write` reach the caller unchanged. After
// any failure the staging file is gone and the destination is as it was.
namespace PluginExportFile {
inline constexpr QStringView stagingPrefix = u".orvik-plugin-export-";

// The caller's validity test; throws to stop the publication.
using Check = std::function<void()>;
// Writes the whole content into the empty staging file; returns a count (rows written, or 0).
using Write = std::function<std::int64_t(const PluginExportHandle&)>;

// Publishes one file and returns what `write` returned. `check` runs before anything is touched
// and again once the content is on disk, just before the destination is inspected again. Every
// system call goes through `calls`.
std::int64_t stream(const QString& destination, const std::optional<QString>& source, PluginExportReplace replace,
                    const Check& check, const Write& write, const FileCalls& calls = FileCalls::system());

// The most UTF-8 bytes of a published text (an exporter's output, a saved command output).
inline constexpr qsizetype textByteLimit = 65536;
// Throws code 1 "Export output exceeds 64 KiB." when `text` is longer than textByteLimit bytes.
inline void checkTextSize(const QString& text);

// Publishes `text` as its UTF-8 bytes through stream(), written in one call.
void write(const QString& text, const QString& destination, const std::optional<QString>& source,
           PluginExportReplace replace, const Check& check, const FileCalls& calls = FileCalls::system());
} // namespace PluginExportFile

namespace pluginExportSentence {
inline constexpr QStringView invalidFilename = u"Invalid export filename.";
inline constexpr QStringView snapshot = u"Historical snapshots cannot be overwritten.";
inline constexpr QStringView dataFolder = u"Plugins cannot write into Orvik's own data folder.";
inline constexpr QStringView protectedPath = u"Cannot export over the open database or its companion files.";
inline constexpr QStringView openFolder = u"Cannot open export directory.";
inline constexpr QStringView inspect = u"Cannot inspect export destination.";
inline constexpr QStringView notRegular = u"Export destination must be a regular file, not a link or directory.";
inline constexpr QStringView aliases = u"Export destination aliases the database or a companion file.";
inline constexpr QStringView confirmReplace = u"Confirm replacement of the existing export file.";
inline constexpr QStringView createStaging = u"Cannot create export staging file.";
inline constexpr QStringView flush = u"Cannot finish writing export file.";
inline constexpr QStringView changed = u"Destination changed while exporting. Save again after reviewing it.";
inline constexpr QStringView publish = u"Could not publish export file; the destination was not replaced.";
inline constexpr QStringView tooLarge = u"Export output exceeds 64 KiB.";
} // namespace pluginExportSentence

inline void PluginExportFile::checkTextSize(const QString& text) {
    if (text.toUtf8().size() > textByteLimit)
        throw DatabaseError(pluginExportSentence::tooLarge.toString(), 1);
}

} // namespace orvik
