/*
 * Checks how a file picked for a plugin is read, described and checked again, and how permission
 * keys turn into readable text. Temporary files go through PluginFileInput::read, which either
 * throws or yields a name, a byte count, Base64 and optional text; validate then tests whether
 * those fields still agree with one another. Refusals are compared by their full sentence, so
 * rewording a message breaks these tests.
 */
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"

#include "OrvikCore/Database/Failure.h"
#include "Support/FifoGuard.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace orvik;

namespace {

const QString invalid = QStringLiteral("Selected file exceeds 64 KiB or is invalid.");

// Turns whatever work throws into its sentence. The marker returned after the try matches none of
// the expected sentences, so a call that wrongly succeeds fails the comparison.
QString failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        return failureSentence(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// The QFile closes in its destructor, which flushes the buffered bytes before the caller can open
// the returned path.
QString write(const QTemporaryDir& folder, const char* name, const QByteArray& bytes) {
    const QString path = folder.filePath(QString::fromUtf8(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

} // namespace

TEST(PluginFileInput, ReadsRegularFilesUpTo64KiB) {
    QTemporaryDir folder;
    // 65536 bytes is the largest size accepted; the 65537-byte file further down is one byte over.
    const PluginFileInput full = PluginFileInput::read(write(folder, "full.bin", QByteArray(65536, 'a')));
    EXPECT_EQ(full.byteCount, 65536);
    EXPECT_EQ(full.name, QStringLiteral("full.bin"));
    EXPECT_EQ(full.text, QString(65536, u'a'));

    // Empty content is still valid UTF-8, so text is present with length 0, not absent as for the
    // binary file below.
    const PluginFileInput empty = PluginFileInput::read(write(folder, "empty.txt", {}));
    EXPECT_EQ(empty.base64, QString());
    EXPECT_EQ(empty.byteCount, 0);
    EXPECT_EQ(empty.text, QString());

    // The explicit length 3 keeps the trailing NUL. The bytes ff fe 00 are not UTF-8, so text is
    // absent, but Base64 still carries them: the six-bit groups 63, 63, 56, 0 give //4A.
    const PluginFileInput binary = PluginFileInput::read(write(folder, "binary.bin", QByteArray("\xff\xfe\x00", 3)));
    EXPECT_EQ(binary.text, std::nullopt);
    EXPECT_EQ(binary.base64, QStringLiteral("//4A"));
    EXPECT_NO_THROW(binary.validate());

    EXPECT_EQ(failureOf([&] { PluginFileInput::read(write(folder, "big.bin", QByteArray(65537, 'a'))); }),
              QStringLiteral("Choose a regular file up to 64 KiB."));
    // The link points at the small regular file written above, so only its being a link can cause
    // the refusal.
    const QString link = folder.filePath(QStringLiteral("link.txt"));
    ASSERT_EQ(::symlink(QFile::encodeName(folder.filePath(QStringLiteral("empty.txt"))).constData(),
                        QFile::encodeName(link).constData()),
              0);
    EXPECT_EQ(failureOf([&] { PluginFileInput::read(link); }),
              QStringLiteral("Choose a regular readable file, not a symbolic link."));
    EXPECT_EQ(failureOf([&] { PluginFileInput::read(folder.filePath(QStringLiteral("missing"))); }),
              QStringLiteral("Choose a regular readable file, not a symbolic link."));
}

TEST(PluginFileInput, AFifoIsRefusedBeforeAnythingWaitsOnIt) {
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a FIFO for reading normally waits until a writer appears, so the refusal has to come
    // without such an open.
    const test::FifoRun run = test::runBesideFifos([&] { PluginFileInput::read(fifo); }, {fifo});
    EXPECT_FALSE(run.blocked);
    EXPECT_EQ(failureSentence(run.failure), QStringLiteral("Choose a regular file up to 64 KiB."));
}

TEST(PluginFileInput, ValidationRefusesInputsThatDoNotDescribeThemselves) {
    const PluginFileInput good = PluginFileInput::fromBytes(QStringLiteral("a.txt"), "hello");
    EXPECT_NO_THROW(good.validate());
    struct Row {
        const char* name;
        std::function<void(PluginFileInput&)> change;
    };
    // Rows start from a valid input of 5 bytes, Base64 aGVsbG8= and text hello, and spoil one
    // field. The ending 9= differs from 8= only in the spare bits after the last byte, so a
    // lenient decoder would still return hello; the encoding itself must be checked, not just the
    // decoded bytes.
    const Row rows[] = {
        {"Base64 with a line break", [](PluginFileInput& i) { i.base64 = QStringLiteral("aGVs\nbG8="); }},
        {"padding error", [](PluginFileInput& i) { i.base64 = QStringLiteral("aGVsbG8"); }},
        {"non-canonical Base64", [](PluginFileInput& i) { i.base64 = QStringLiteral("aGVsbG9="); }},
        {"count mismatch", [](PluginFileInput& i) { i.byteCount = 4; }},
        {"count above 64 KiB", [](PluginFileInput& i) { i.byteCount = 65537; }},
        {"text mismatch", [](PluginFileInput& i) { i.text = QStringLiteral("hellO"); }},
        {"text missing for UTF-8 bytes", [](PluginFileInput& i) { i.text.reset(); }},
        {"empty name", [](PluginFileInput& i) { i.name.clear(); }},
        {"name of 256 bytes", [](PluginFileInput& i) { i.name = QString(256, u'n'); }},
        {"name with a slash", [](PluginFileInput& i) { i.name = QStringLiteral("a/b"); }},
        {"name with NUL", [](PluginFileInput& i) { i.name = QStringLiteral("a") + QChar(0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginFileInput changed = good;
        row.change(changed);
        EXPECT_EQ(failureOf([&] { changed.validate(); }), invalid);
    }
    // 255 is the longest name accepted, one below the refused row of 256.
    PluginFileInput longest = good;
    longest.name = QString(255, u'n');
    EXPECT_NO_THROW(longest.validate());
    EXPECT_EQ(PluginFileInput::fromJsonObject(good.toJsonObject()), good);
}

TEST(PluginPermissions, DescribesKnownKeysAndKeepsUnknownOnes) {
    EXPECT_EQ(PluginPermissions::describe(QStringLiteral("storage")), QStringLiteral("Store bounded local plugin preferences"));
    // A key without a description comes back unchanged, so the user still sees what was requested.
    EXPECT_EQ(PluginPermissions::describe(QStringLiteral("database.raed")), QStringLiteral("database.raed"));
}
