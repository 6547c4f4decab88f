#pragma once

#include "OrvikCore/Foundation/FileSafety.h"

#include <QByteArray>
#include <QString>

namespace orvik {

// Decides whether an executable is this program's own sandboxed plugin runner, by the file
// itself: a regular file reached without symbolic links, owned by root or the current user, not
// writable by group or others, whose SHA-256 equals the digest recorded when the runner was
// built. The checked file is then started through the very descriptor that was checked
// (fexecve), so it cannot be swapped between check and start. The runner's own sandbox (no new
// privileges, a system-call allow-list) is what the check vouches for.
namespace PluginIsolation {

// The lowercase hexadecimal SHA-256 of the runner built with this program.
QByteArray builtRunnerDigest();

// A read-only, close-on-exec descriptor of the executable at `path` when it passes every check
// against `digest`; an invalid descriptor otherwise. Never throws.
FileDescriptor open(const QString& path, const QByteArray& digest = builtRunnerDigest());

// True only when `open` would succeed. Never throws, keeps no state, any thread.
bool available(const QString& path);

} // namespace PluginIsolation

} // namespace orvik
