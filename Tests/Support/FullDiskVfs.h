#pragma once

// A full disk under one database file: while armed, SQLite's writes that would grow the named
// file fail with SQLITE_FULL, as a file system without free blocks refuses them; writes inside
// the file, and every other file (journals included), go through. Armed with `everyWrite`, every
// write to the file fails, so that not even a rollback can put its old pages back. A layer over
// the default VFS, made the default while a `FullDiskVfs::Scope` lives.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace orvik::test {

class FullDiskVfs {
public:
    // Makes the layer the default VFS; writes that grow `path` fail from now until destruction.
    class Scope {
    public:
        explicit Scope(const QString& path, bool everyWrite = false) {
            FullDiskVfs& vfs = instance();
            {
                const std::lock_guard guard(vfs.lock_);
                vfs.path_ = QFile::encodeName(path);
            }
            vfs.everyWrite_ = everyWrite;
            vfs.armed_ = true;
            sqlite3_vfs_register(&vfs.layer_, 1);
        }
        ~Scope() {
            FullDiskVfs& vfs = instance();
            vfs.armed_ = false;
            // Connections opened meanwhile keep the layer, which now passes everything through.
            sqlite3_vfs_register(vfs.below_, 1);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

private:
    struct File {
        sqlite3_file base;
        bool watched;
        sqlite3_file* below() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    FullDiskVfs() {
        sqlite3_initialize();
        below_ = sqlite3_vfs_find(nullptr);
        layer_ = *below_;
        layer_.zName = "orvik-full-disk";
        layer_.szOsFile = static_cast<int>(sizeof(File)) + below_->szOsFile;
        layer_.xOpen = &open;
        layer_.pNext = nullptr;
        methods_.iVersion = 1;
        methods_.xClose = [](sqlite3_file* f) {
            sqlite3_file* below = file(f)->below();
            const int result = below->pMethods ? below->pMethods->xClose(below) : SQLITE_OK;
            f->pMethods = nullptr;
            return result;
        };
        methods_.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xRead(below, data, amount, offset);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
            sqlite3_file* below = file(f)->below();
            sqlite3_int64 size = 0;
            if (file(f)->watched && instance().armed_
                && (instance().everyWrite_
                    || (below->pMethods->xFileSize(below, &size) == SQLITE_OK && offset + amount > size)))
                return SQLITE_FULL;
            return below->pMethods->xWrite(below, data, amount, offset);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xTruncate(below, size);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xSync(below, flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xFileSize(below, size);
        };
        methods_.xLock = [](sqlite3_file* f, int level) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xLock(below, level);
        };
        methods_.xUnlock = [](sqlite3_file* f, int level) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xUnlock(below, level);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* reserved) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xCheckReservedLock(below, reserved);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* argument) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xFileControl(below, op, argument);
        };
        methods_.xSectorSize = [](sqlite3_file* f) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xSectorSize(below);
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            sqlite3_file* below = file(f)->below();
            return below->pMethods->xDeviceCharacteristics(below);
        };
    }

    static FullDiskVfs& instance() {
        static FullDiskVfs* const vfs = new FullDiskVfs(); // never destroyed: connections may outlive tests
        return *vfs;
    }
    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
        FullDiskVfs& vfs = instance();
        File* layered = file(f);
        std::memset(layered, 0, sizeof(File));
        const int result = vfs.below_->xOpen(vfs.below_, name, layered->below(), flags, outFlags);
        if (result != SQLITE_OK)
            return result;
        {
            const std::lock_guard guard(vfs.lock_);
            layered->watched = (flags & SQLITE_OPEN_MAIN_DB) && name && vfs.path_ == QByteArray(name);
        }
        f->pMethods = &vfs.methods_;
        return SQLITE_OK;
    }

    sqlite3_vfs* below_ = nullptr;
    sqlite3_vfs layer_{};
    sqlite3_io_methods methods_{};
    std::mutex lock_;
    QByteArray path_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> everyWrite_{false};
};

} // namespace orvik::test
