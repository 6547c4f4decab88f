/*
 * Checks which files PluginImportFile::read takes as importer input and which parsed rows
 * validateImport accepts. The first two tests use real files in a temporary folder, and the second
 * also swaps single system calls through FileCalls. The third builds results in memory, mostly
 * from a small valid table. Refusals are judged by their exact sentence, with "accepted" for none,
 * so an expected sentence also tells which check refused.
 */
#include "OrvikCore/Plugins/Package/PluginImportFile.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

// Expected for a symbolic link and for a missing name alike; the two sentences below belong to the
// later steps, first the status and then the content.
const QString notRegularOpen = QStringLiteral("Choose a regular file, not a symbolic link.");
const QString notRegularFile = QStringLiteral("Importer input must be a regular file at most 32 KiB.");
const QString notUtf8 = QStringLiteral("Choose a UTF-8 file at most 32 KiB.");
const QString limits =
    QStringLiteral("Imports require 1–20 complete rows, 1–8 unique columns and at most 32 KiB of parsed data.");

// ASSERT_* returns from this helper alone, so a failed write is reported but the calling test goes
// on.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

PluginSQLValue cell(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return {QString::fromUtf8(type), std::move(value)};
}

// `rows` rows of `columns` text cells "v", the columns named c1, c2, ...
PluginQueryResult table(int rows, int columns) {
    // Zero rows still leaves the columns in place, so table(0, 1) fails for its missing rows
    // alone.
    PluginQueryResult result;
    for (int column = 1; column <= columns; ++column)
        result.columns.append(QStringLiteral("c%1").arg(column));
    for (int row = 0; row < rows; ++row)
        result.rows.append(QList<PluginSQLValue>(columns, cell("text", "v")));
    return result;
}

} // namespace

TEST(PluginImportFile, ReadsOnlySmallRegularUtf8Files) {
    QTemporaryDir folder;
    const auto at = [&](const char* name) { return folder.filePath(QString::fromUtf8(name)); };
    write(at("small.txt"), "caf\xc3\xa9\n");
    // 32 KiB is 32,768 bytes, so these two files sit on the limit and one byte past it.
    write(at("limit.txt"), QByteArray(32768, 'a'));
    write(at("over.txt"), QByteArray(32769, 'a'));
    // A lone 0xE9 byte followed by a line feed is not valid UTF-8, whereas small.txt spells the
    // same letter with two bytes.
    write(at("latin1.txt"), "caf\xe9\n");
    write(at("empty.txt"), {});
    ASSERT_TRUE(QFile::link(at("small.txt"), at("link.txt")));
    // Nothing writes to this pipe, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("fifo")).constData(), 0600), 0);

    const struct {
        const char* name;
        QString expected;
    } cases[] = {
        {"small.txt", QStringLiteral("accepted")},
        {"limit.txt", QStringLiteral("accepted")},
        {"empty.txt", QStringLiteral("accepted")},
        {"over.txt", notRegularFile},
        {"latin1.txt", notUtf8},
        {"link.txt", notRegularOpen},
        {"missing.txt", notRegularOpen},
        {"fifo", notRegularFile}, // refused by its status, never waited on
        {".", notRegularFile},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(refusalOutcome([&] { PluginImportFile::read(at(test.name)); }), test.expected);
    }
    // The six bytes decode to five characters, and the final line feed is kept.
    EXPECT_EQ(PluginImportFile::read(at("small.txt")), QStringLiteral(u"caf\u00e9\n"));
    EXPECT_EQ(PluginImportFile::read(at("limit.txt")).size(), 32768);
    // A device is refused by its status, before anything is read from it.
    EXPECT_EQ(refusalOutcome([&] { PluginImportFile::read(QStringLiteral("/dev/null")); }), notRegularFile);
}

TEST(PluginImportFile, AFileThatGrowsOrFailsWhileReadIsRefused) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input.txt"));
    write(path, QByteArray(32768, 'a'));
    const FileCalls& system = FileCalls::system();

    // The file grows past the limit between its status and the read.
    FileCalls growing;
    // The real status still reports 32,768 bytes and passes; the append then makes 32,769. The
    // byte is flushed when file is destroyed at the end of this call, so it is in place before the
    // read begins.
    growing.fstat = [&](int fd, struct stat* status) {
        const int result = system.fstat(fd, status);
        QFile file(path);
        // EXPECT, because ASSERT_* cannot be used in a function that returns a value.
        EXPECT_TRUE(file.open(QIODevice::Append));
        file.write("b");
        return result;
    };
    EXPECT_EQ(refusalOutcome([&] { PluginImportFile::read(path, growing); }), notUtf8);

    // A failing read reaches the caller as the file error it is.
    QFile::remove(path);
    // A short file again, so that neither size check can refuse and the failing read is the only
    // cause left.
    write(path, "a,b\n");
    FileCalls failing;
    // Fails the way the system call does, with errno set before -1 is returned; the same number
    // must come out of the FileError.
    failing.read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    const auto error = expectThrow<FileError>([&] { PluginImportFile::read(path, failing); });
    EXPECT_EQ(error.errorNumber(), EIO);
}

TEST(PluginImportFile, ImportedRowsMustStayWithinTheirBounds) {
    // Starts from a valid table of two rows and two columns and applies one change, so a refusal
    // can be traced to that change.
    const auto with = [](std::function<void(PluginQueryResult&)> change) {
        PluginQueryResult result = table(2, 2);
        change(result);
        return result;
    };
    const struct {
        const char* name;
        PluginQueryResult result;
        QString expected;
    } cases[] = {
        {"20 rows of 8 columns", table(20, 8), QStringLiteral("accepted")},
        {"all cells null", with([](PluginQueryResult& r) { r.rows = {{cell("null"), cell("null")}}; }),
         QStringLiteral("accepted")},
        {"every accepted type",
         with([](PluginQueryResult& r) {
             // Columns and rows are replaced together; three cells under two columns would be
             // refused as an inconsistent row.
             r.columns = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
             r.rows = {{cell("integer", "1"), cell("real", "2.5"), cell("text", "x")}};
         }),
         QStringLiteral("accepted")},
        {"21 rows", table(21, 1), limits},
        {"no rows", table(0, 1), limits},
        {"9 columns", table(1, 9), limits},
        {"a repeated column name", with([](PluginQueryResult& r) { r.columns = {QStringLiteral("a"), QStringLiteral("a")}; }), limits},
        {"an empty column name", with([](PluginQueryResult& r) { r.columns[1] = QString(); }), limits},
        {"a column name of 129 bytes", with([](PluginQueryResult& r) { r.columns[1] = QString(129, u'n'); }), limits},
        {"a column name of 128 bytes", with([](PluginQueryResult& r) { r.columns[1] = QString(128, u'n'); }),
         QStringLiteral("accepted")},
        {"truncated", with([](PluginQueryResult& r) { r.truncated = true; }), limits},
        {"over 32 KiB of JSON",
         with([](PluginQueryResult& r) {
             // Two rows of two 9,000-byte cells hold 36,000 bytes, over 32,768, while the row and
             // column counts stay valid.
             for (auto& row : r.rows)
                 row = {cell("text", QByteArray(9000, 'x')), cell("text", QByteArray(9000, 'x'))};
         }),
         limits},
        {"a blob", with([](PluginQueryResult& r) { r.rows[1][0] = cell("blob", "AA=="); }),
         QStringLiteral("Unsupported import value.")},
        {"a short row (the general check)", with([](PluginQueryResult& r) { r.rows[0].removeLast(); }),
         QStringLiteral("Inspector table exceeds its row/column/byte limits or has inconsistent rows.")},
        {"an integer that does not convert", with([](PluginQueryResult& r) { r.rows[0][0] = cell("integer", "1x"); }),
         QStringLiteral("Invalid typed query parameter.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(refusalOutcome([&] { test.result.validateImport(); }), test.expected);
    }
}
