#pragma once

#include "OrvikCore/Foundation/FileSafety.h"

#include <QByteArray>
#include <QString>

namespace orvik {

// Decides whether an executable is this program's own sandboxed plugin runner, by the file
// itself: a regular file reached without symbolic links, owned by root or the current user, not
// writable by group or others, whose SHA-256 equals the digest recorded when the runner was
// built. The digest is taken of a sealed in-memory copy of the file, and that copy is what the run
// starts (fexecve): the file may be rewritten or replaced at any moment, yet only bytes that were
// checked ever run, and a file held open for writing never makes a start fail. The runner's own
// sandbox (no new privileges, a system-call allow-list) is what the check vouches for.
namespace PluginIsolation {

// The lowercase hexadecimal SHA-256 of the runner built with this program.
QByteArray builtRunnerDigest();

// A close-on-exec descriptor of a sealed copy of the executable at `path` whose digest equals
// `digest`, the file passing every other check; an invalid descriptor otherwise. Never throws.
FileDescriptor open(const QString& path, const QByteArray& digest = builtRunnerDigest());

// The bytes of the open regular file `fd`, from its start, copied into a close-on-exec memory
// file sealed against every change (writes, growing, shrinking, further seals), positioned at its
// start. An invalid descriptor with errno set when the copy cannot be made (EFBIG beyond 256 MiB).
// Made afresh for every runner: half a megabyte copied and hashed costs far less than a runner's
// start, and the check then always follows the file as it was when the runner started.
FileDescriptor sealedCopy(int fd);

// True only when `open` would succeed. Never throws, keeps no state, any thread.
bool available(const QString& path);

} // namespace PluginIsolation

} // namespace orvik
