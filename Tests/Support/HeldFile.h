#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::test {

// The file at a path, opened for reading before something replaces it. Held open, its inode cannot
// be reused, so a file at the path with the same device and inode afterwards is the same file,
// rewritten in place.
class HeldFile {
public:
    explicit HeldFile(const QString& path)
        : path_(path), descriptor_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_EQ(::fstat(descriptor_, &held_), 0) << path.toStdString();
    }
    ~HeldFile() {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Expects the path to name a new file now, and a reader of the held file to still read
    // `bytes`, all of them, from its start.
    void expectReplacedKeeping(const QByteArray& bytes) const {
        struct stat now {};
        ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &now), 0) << path_.toStdString();
        EXPECT_FALSE(now.st_dev == held_.st_dev && now.st_ino == held_.st_ino)
            << path_.toStdString() << " was rewritten in place";
        QByteArray read;
        char buffer[4096];
        ssize_t count;
        while ((count = ::pread(descriptor_, buffer, sizeof buffer, static_cast<off_t>(read.size()))) > 0)
            read.append(buffer, count);
        EXPECT_EQ(read, bytes) << path_.toStdString();
    }

private:
    QString path_;
    int descriptor_;
    struct stat held_ {};
};

} // namespace orvik::test
