#pragma once

#include <QString>

namespace orvik {

// The application's own data folder (…/share/Orvik). Only computes the path.
QString dataFolder();
// Creates the data folder (0700, with missing parents) when needed and returns it.
QString ensureDataFolder();

// The per-user folder for temporary files: "$XDG_RUNTIME_DIR/orvik" when that variable names an
// absolute, existing folder of the current user that others cannot write to, otherwise the
// "Orvik/tmp" folder in the user's cache folder; never the shared /tmp. Creates it when needed and
// makes sure it is a real folder of the current user with mode 0700 (it tightens looser modes).
// Throws FileError when no safe folder can be had.
QString privateTemporaryFolder();

// The absolute, clean path with every symbolic link resolved. Unlike a canonical path it also
// works for paths that do not exist (yet): the existing part is resolved, the rest is appended
// as written. Relative paths are taken against the current folder; ".." is cleaned first.
// Never fails.
QString resolvedPath(const QString& path);

} // namespace orvik
