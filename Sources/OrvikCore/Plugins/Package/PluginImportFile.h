#pragma once

#include "OrvikCore/Foundation/FileCalls.h"

#include <QString>

namespace orvik {

// The input of a plugin importer: the small UTF-8 file the user chose, read without following a
// link and without blocking on anything that is not a regular file.
struct PluginImportFile {
    // The most bytes a plugin importer is given.
    static constexpr qsizetype byteLimit = 32768;

    // The text of the file at `path`. Throws DatabaseError code 1: the open fails (a symbolic link,
    // a missing file): "Choose a regular file, not a symbolic link."; not a regular file or larger
    // than 32 KiB: "Importer input must be a regular file at most 32 KiB."; grown past 32 KiB
    // while read, or not UTF-8: "Choose a UTF-8 file at most 32 KiB.". A failing read throws its
    // FileError. Every system call goes through `calls`.
    static QString read(const QString& path, const FileCalls& calls = FileCalls::system());
};

} // namespace orvik
