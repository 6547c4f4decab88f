#pragma once

#include "OrvikCore/Plugins/Host/PluginExportFile.h"

#include <QString>

namespace orvik::test {

// What the save panel hands on once the user confirmed replacing the file now at `path`: that
// file, as it is now; nothing when no file is there.
inline PluginExportReplace confirmedReplace(const QString& path) {
    const std::optional<PluginExportFileMark> file = PluginExportFileMark::at(path);
    return file ? PluginExportReplace::confirmed(*file) : PluginExportReplace::never();
}

} // namespace orvik::test
