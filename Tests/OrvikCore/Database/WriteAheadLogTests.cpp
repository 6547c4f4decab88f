#include "OrvikCore/Database/WriteAheadLog.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>

using namespace orvik;

namespace {

// The log of a database whose writer is still open, holding the frames of one transaction.
QByteArray liveLog() {
    test::TemporaryDatabases dbs;
    const QString path = dbs.path(QStringLiteral("db.sqlite"));
    auto writer = test::openWritable(path);
    test::runScript(writer, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    QFile log(path + QStringLiteral("-wal"));
    return log.open(QIODevice::ReadOnly) ? log.read(writeAheadLogHeadBytes) : QByteArray();
}

} // namespace

TEST(WriteAheadLogTest, AcceptsOnlyAValidHeaderFollowedByAValidFrame) {
    const QByteArray log = liveLog();
    constexpr qsizetype firstFrame = 32;
    ASSERT_GE(log.size(), firstFrame + 24 + 1024);
    const auto changed = [&log](qsizetype at) { return test::withBitFlipped(log, at); };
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
