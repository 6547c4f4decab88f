#pragma once

#include <QString>

namespace orvik {

// The application's own data folder (…/share/Orvik). Only computes the path.
QString dataFolder();
// Creates the data folder (0700, with missing parents) when needed and returns it.
QString ensureDataFolder();

// The per-user folder for temporary files (query spools, SQLite's own temporary files and every
// other working file): "Orvik/tmp" in the user's cache folder ("$XDG_CACHE_HOME", by default
// "~/.cache"), on disk; never the shared /tmp, and never "$XDG_RUNTIME_DIR", a small folder in
// memory that a large spool or sort would fill. Creates it when needed and makes sure it is a real
// folder of the current user with mode 0700 (it tightens looser modes). Throws FileError when no
// safe folder can be had.
QString privateTemporaryFolder();
// Makes `folder` (with missing parents) and makes sure it is a real folder of the current user
// with mode 0700, as privateTemporaryFolder() does with its own, for a caller given a folder of
// temporary files in its place; returns it. Throws FileError when it cannot be had.
QString checkedPrivateFolder(const QString& folder);

// Points SQLite's own temporary files (temporary tables and indexes, large sorts, statement
// journals) at privateTemporaryFolder() by setting SQLITE_TMPDIR for the process. SQLite reads
// the variable once, when it initializes, so this runs at the start of main() before any
// connection is opened. Throws FileError like privateTemporaryFolder(); nothing is set then.
void usePrivateTemporaryFolderForSQLite();

// The absolute, clean path with every symbolic link resolved, component by component as the
// kernel walks it: a link is followed before a ".." after it is applied, so "link/.." names the
// folder above the link's target. Unlike a canonical path it also works for paths that do not
// exist (yet): the existing part is resolved, the rest is appended as written (with its "." and
// ".." cleaned). Relative paths are taken against the current folder. Never fails.
QString resolvedPath(const QString& path);

// The path of the entry `path` names, for a caller that creates or replaces that entry: the
// folder part resolved as resolvedPath() does, the last name kept as written, so a symbolic link
// there is the entry itself, not the file it points to. A path ending in "." or ".." (or "/")
// names a folder and is resolved whole. Never fails.
QString resolvedEntryPath(const QString& path);

// The snapshot store's folder: "Snapshots" in the data folder, absolute and clean. Only computes
// the path.
QString snapshotStoreFolder();

// True when `path` names something anywhere below `folder` (not the folder itself), once both
// are made absolute and their symbolic links resolved (on every call: links may change while we
// run). Reads no file contents and never fails; neither path need exist.
bool liesBelowFolder(const QString& path, const QString& folder);

} // namespace orvik
