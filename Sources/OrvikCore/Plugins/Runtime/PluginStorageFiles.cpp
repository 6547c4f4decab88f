/*
 * Passes each file operation straight to its system call, with names resolved against an open
 * folder descriptor; the result and errno reach the caller unchanged, so a short or interrupted
 * write is left for the caller to handle.
 */
#include "OrvikCore/Plugins/Runtime/PluginStorageFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace orvik {

int PluginStorageFiles::createPrivate(int folder, const char* name) {
    return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

ssize_t PluginStorageFiles::write(int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); }

int PluginStorageFiles::sync(int fd) { return ::fsync(fd); }

int PluginStorageFiles::rename(int folder, const char* from, const char* to) {
    return ::renameat(folder, from, folder, to);
}

PluginStorageFiles& PluginStorageFiles::system() {
    static PluginStorageFiles files;
    return files;
}

} // namespace orvik
