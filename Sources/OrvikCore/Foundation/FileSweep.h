#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace orvik {

// Working files and folders that a killed or crashed program leaves behind are told from those in
// use by an exclusive flock their owner holds for as long as it uses them: a lock dies with its
// process, so whatever nobody holds is left over and can go.

// Takes the lock of a file just created under a name that sweeps look at. False when a sweep got
// hold of the new file before the lock did and removed its name: the caller makes another.
bool lockNewFile(int descriptor);

// Removes the entry `name` of the open folder `folder` when it is a regular file that nobody holds
// locked. The file is opened without following a link and without blocking, locked without
// waiting, and unlinked while the lock is held and only while the name still names it. True when
// it was removed; nothing is reported.
bool removeIfUnlocked(int folder, const QByteArray& name);

// Removes the folders of `parent` whose names begin with `prefix` and that their owners left: a
// folder whose lock file `lockName` nobody holds, or that has no lock file and was last changed a
// minute ago or more (its maker died before locking it, or kept no lock; a younger one may be
// being set up). Never follows a link; failures are ignored.
void removeAbandonedFolders(const QString& parent, QByteArrayView prefix, const char* lockName);

// Removes what older versions left in "$XDG_RUNTIME_DIR/orvik", their temporary folder before it
// moved to the cache folder, except what a program still running uses: regular files nobody holds
// locked (SQLite's companions once their file has gone), folders a minute old in which nobody holds
// a file locked, sockets nobody listens on, and links themselves (never what they point to); then
// the folder, once empty. A link in the folder's place is left alone. Failures are ignored.
void sweepRetiredTemporaryFolder();

} // namespace orvik
