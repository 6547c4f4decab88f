/*
 * Checks how a SQLite write-ahead log is read: whether it starts with a valid frame, which pages
 * its committed frames hold, and whether those pages differ from the database file. The first test
 * takes a log that SQLite wrote and damages it in one place per case. The others build logs byte
 * by byte, so that a frame can carry a foreign salt or page number 0 while its checksum still
 * fits. Log and file reach the page walk as reader functions over byte arrays, so those tests need
 * no file on disk.
 */
#include "OrvikCore/Database/WriteAheadLog.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace orvik;

namespace {

// The log of a database whose writer is still open, holding the frames of one transaction.
QByteArray liveLog() {
    test::TemporaryDatabases dbs;
    const QString path = dbs.path(QStringLiteral("db.sqlite"));
    auto writer = test::openWritable(path);
    // The page size has to come before WAL mode, after which SQLite no longer changes it. With
    // automatic checkpoints off, the frames stay in the log.
    test::runScript(writer, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    // Closing the last connection would checkpoint the log and delete it, so it is read while
    // `writer` lives. If it cannot be opened the result is empty, which the size assertion in the
    // test catches.
    QFile log(path + QStringLiteral("-wal"));
    return log.open(QIODevice::ReadOnly) ? log.read(writeAheadLogHeadBytes) : QByteArray();
}

} // namespace

TEST(WriteAheadLogTest, AcceptsOnlyAValidHeaderFollowedByAValidFrame) {
    const QByteArray log = liveLog();
    constexpr qsizetype firstFrame = 32;
    // That is 1,080 bytes: the file header, one frame header and one page. The flips below reach
    // offset 556 and need those bytes to exist.
    ASSERT_GE(log.size(), firstFrame + 24 + 1024);
    const auto changed = [&log](qsizetype at) { return test::withBitFlipped(log, at); };
    // The frame cut short lacks only the last byte of its page. The frame's salt is not covered by
    // its checksum, so that case fails only if the salt is compared with the header's.
    const struct {
        const char* name;
        QByteArray bytes;
        bool holdsFrame;
    } cases[] = {
        {"as written", log, true},
        {"empty", QByteArray(), false},
        {"header only", log.left(firstFrame), false},
        {"frame cut short", log.left(firstFrame + 24 + 1023), false},
        {"magic number", changed(3), false},
        {"format version", changed(7), false},
        {"page size", changed(10), false},
        {"header checksum", changed(27), false},
        {"frame's page number", changed(firstFrame + 3), false},
        {"frame's salt", changed(firstFrame + 8), false},
        {"frame's page", changed(firstFrame + 24 + 500), false},
        {"frame checksum", changed(firstFrame + 23), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(writeAheadLogHoldsFrame(c.bytes), c.holdsFrame) << c.name;
}

namespace {

constexpr qsizetype handPageSize = 512;
constexpr quint32 handSalt = 0x5a17; // the first salt of the header below

// The highest byte goes first: 0x5a17 is stored as 00 00 5a 17. The four bytes must already exist
// in `bytes`.
void putBigEndian(QByteArray& bytes, qsizetype at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

// The log's checksum of `bytes` (a multiple of 8) in big-endian words, continued from `sums`.
void addChecksum(const QByteArray& bytes, qsizetype from, qsizetype size, quint32 (&sums)[2]) {
    // The cast to quint8 comes first because char may be signed: a byte of 0x83 would otherwise
    // widen with its upper bits set and spoil the word.
    const auto word = [&](qsizetype at) {
        return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16 |
               quint32(quint8(bytes[at + 2])) << 8 | quint32(quint8(bytes[at + 3]));
    };
    // The second sum uses the first one just updated, so the order matters. From {0, 0}, the words
    // 1, 2 give {1, 3}, and the words 3, 4 after them give {7, 14}. Overflow wraps at 32 bits, as
    // the format expects.
    for (qsizetype at = from; at < from + size; at += 8) {
        sums[0] += word(at) + sums[1];
        sums[1] += word(at + 4) + sums[0];
    }
}

struct HandFrame {
    quint32 page;
    quint32 commitSize; // 0: not the last frame of a transaction
    char fill;          // every byte of the page
    // Left out of most cases; another value makes a frame that does not belong to this log.
    quint32 salt = handSalt;
};

// A log of 512-byte pages written as SQLite writes one, the frames' checksums made right.
QByteArray handLog(const std::vector<HandFrame>& frames) {
    QByteArray log(32, '\0');
    // The lowest bit of the magic number says that checksums are taken over big-endian words,
    // which is how addChecksum reads them.
    putBigEndian(log, 0, 0x377f0683);
    putBigEndian(log, 4, 3007000);
    putBigEndian(log, 8, quint32(handPageSize));
    putBigEndian(log, 16, handSalt);
    putBigEndian(log, 20, 0x77);
    quint32 sums[2] = {0, 0};
    // The sum covers the 24 bytes before it, so those fields must be filled in by now. `sums` then
    // runs on through the frames, which ties each frame to what precedes it.
    addChecksum(log, 0, 24, sums);
    putBigEndian(log, 24, sums[0]);
    putBigEndian(log, 28, sums[1]);
    for (const HandFrame& frame : frames) {
        // Taken before the append, this is where the new frame starts: 32 for the first, 32 + 24 +
        // 512 = 568 for the second.
        const qsizetype at = log.size();
        log += QByteArray(24, '\0') + QByteArray(handPageSize, frame.fill);
        putBigEndian(log, at, frame.page);
        putBigEndian(log, at + 4, frame.commitSize);
        putBigEndian(log, at + 8, frame.salt);
        putBigEndian(log, at + 12, 0x77);
        // Only the page number and commit size are summed from the frame header, then the page. A
        // foreign salt therefore leaves the checksum right.
        addChecksum(log, at, 8, sums);
        addChecksum(log, at + 24, handPageSize, sums);
        putBigEndian(log, at + 16, sums[0]);
        putBigEndian(log, at + 20, sums[1]);
    }
    return log;
}

// A database file of 512-byte pages, each filled with one byte of `fills`.
QByteArray handFile(const char* fills) {
    QByteArray file;
    for (const char* fill = fills; *fill; ++fill)
        file += QByteArray(handPageSize, *fill);
    return file;
}

FileRead readerOf(const QByteArray& bytes) {
    // The array is captured by value, so a reader made from a temporary stays usable.
    return [bytes](qint64 offset, char* into, qsizetype size) {
        // A read across the end is shortened: 512 bytes asked at offset 1000 of 1,024 give 24. At
        // or past the end the count is 0.
        const qsizetype count = offset < bytes.size() ? std::min<qsizetype>(size, bytes.size() - offset) : 0;
        std::memcpy(into, bytes.constData() + offset, size_t(std::max<qsizetype>(count, 0)));
        return std::max<qsizetype>(count, 0);
    };
}

} // namespace

// Each page counts as the last committed frame holding it, compared with the file's page of that
// number; the walk ends at the first frame SQLite's recovery would not take.
TEST(WriteAheadLogTest, ComparesEachPageItCommitsWithTheFile) {
    using enum WriteAheadLogChange;
    constexpr quint32 otherSalt = handSalt + 1;
    const struct {
        const char* name;
        std::vector<HandFrame> frames;
        WriteAheadLogChange change;
    } cases[] = {
        {"no frame", {}, none},
        {"a committed page the file holds", {{1, 1, 'a'}}, none},
        {"a committed page of other bytes", {{1, 1, 'b'}}, pageChanged},
        {"a committed page past the file's end", {{1, 0, 'a'}, {2, 2, 'b'}}, pageChanged},
        {"frames after the last commit", {{1, 1, 'a'}, {1, 0, 'b'}}, none},
        {"a page written twice, the file holding the later", {{1, 0, 'b'}, {1, 1, 'a'}}, none},
        {"a page written twice, the file holding the earlier", {{1, 1, 'a'}, {1, 1, 'b'}}, pageChanged},
        {"a page past the database size of the last commit", {{2, 0, 'b'}, {1, 1, 'a'}}, none},
        {"a commit carrying other salts", {{1, 1, 'b', otherSalt}}, none},
        {"a commit after a frame carrying other salts", {{1, 0, 'a', otherSalt}, {1, 1, 'b'}}, none},
        {"a frame of page 0", {{0, 1, 'b'}}, none},
    };
    // The file is a single page of 'a', so a committed page 1 of 'b', or any committed page 2,
    // counts as a change.
    const QByteArray file = handFile("a");
    for (const auto& c : cases)
        EXPECT_EQ(writeAheadLogChange(readerOf(handLog(c.frames)), readerOf(file)), c.change) << c.name;

    // The page of 'b' would be reported as changed if its frame were taken, so `none` shows that
    // the frame was refused.
    const QByteArray damaged = test::withBitFlipped(handLog({{1, 1, 'b'}}), 32 + 24 + 100);
    EXPECT_EQ(writeAheadLogChange(readerOf(damaged), readerOf(file)), none) << "a wrong checksum";
    const QByteArray torn = handLog({{1, 1, 'b'}}).chopped(1);
    EXPECT_EQ(writeAheadLogChange(readerOf(torn), readerOf(file)), none) << "a torn frame";
}

// A walk that reaches its bounds says nothing of the pages.
TEST(WriteAheadLogTest, StopsAtItsBounds) {
    const FileRead log = readerOf(handLog({{1, 0, 'a'}, {2, 2, 'b'}}));
    const FileRead file = readerOf(handFile("ab"));
    const auto bounded = [](qint64 frames, bool expired) {
        WriteAheadLogBounds bounds;
        bounds.frames = frames;
        bounds.expired = [expired] { return expired; };
        return bounds;
    };
    EXPECT_EQ(writeAheadLogChange(log, file, bounded(2, false)), WriteAheadLogChange::none);
    EXPECT_EQ(writeAheadLogChange(log, readerOf(handFile("aa")), bounded(2, false)), WriteAheadLogChange::pageChanged);
    // One frame is too few to reach the commit in the second, whereas a bound of two, equal to the
    // log's length, is enough above.
    EXPECT_EQ(writeAheadLogChange(log, file, bounded(1, false)), WriteAheadLogChange::unknown);
    EXPECT_EQ(writeAheadLogChange(log, file, bounded(2, true)), WriteAheadLogChange::unknown);
    const WriteAheadLogPages stopped = writeAheadLogPages(log, bounded(1, false));
    EXPECT_FALSE(stopped.complete);
    EXPECT_TRUE(stopped.pages.empty());
    const WriteAheadLogPages whole = writeAheadLogPages(log, bounded(2, false));
    EXPECT_TRUE(whole.complete);
    // Each offset points at the page itself, past its frame header: 56 for page 1 and 592 for page
    // 2.
    const std::vector<std::pair<quint32, qint64>> pages{{1, 32 + 24}, {2, 32 + 2 * 24 + handPageSize}};
    EXPECT_EQ(whole.pages, pages);
}
