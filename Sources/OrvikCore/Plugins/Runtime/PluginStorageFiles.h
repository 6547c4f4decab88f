#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvik {

// The file operations with which plugin storage publishes a new file, each the plain system call
// (failing with -1 and errno). Tests substitute one that fails a chosen call.
class PluginStorageFiles {
public:
    virtual ~PluginStorageFiles() = default;

    // A new file below `folder`, write-only, exclusive, never through a symbolic link, mode 0600.
    virtual int createPrivate(int folder, const char* name);
    virtual ssize_t write(int fd, const void* bytes, std::size_t count);
    // Flushes a file or a folder to the disk.
    virtual int sync(int fd);
    // Renames `from` to `to` within `folder`, replacing `to` in one step.
    virtual int rename(int folder, const char* from, const char* to);

    // The real system calls.
    static PluginStorageFiles& system();
};

} // namespace orvik
