#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "Support/TestDatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace orvik;
using namespace orvik::test;

namespace {

// Each seed picks the kill moments of its own killed runs, so a failing run repeats with its seed.
constexpr unsigned killSeeds[] = {20240611, 7, 1001};
constexpr int killedRuns = 4;

std::int64_t scalar(const std::shared_ptr<SQLiteConnection>& connection, const char* sql) {
    SQLiteStatement statement = connection->prepare(QByteArray(sql));
    EXPECT_TRUE(statement.step()) << sql;
    return statement.value(0).integerValue();
}

// Kills a bulk helper at random moments of its write and checks what each one left behind. The
// runs share the database, the snapshot store, the history folder and the staging root, so every
// run also starts over the leftovers of the one killed before it.
class PluginBulkKillTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        path = folder.filePath(QStringLiteral("bulk.sqlite"));
        store = folder.filePath(QStringLiteral("store"));
        history = folder.filePath(QStringLiteral("PluginHistory"));
        staging = folder.filePath(QStringLiteral("staging"));
        seed = GetParam();
    }

    struct Run {
        bool killed = false;
        QByteArray output;
    };

    // Runs the helper; kills it `delayMs` after its start (or, with `fromWrite`, after it has
    // announced its bulk write) when it is still running then.
    Run run(const QStringList& arguments, int delayMs, bool fromWrite = false) {
        QProcess helper;
        helper.start(QStringLiteral(ORVIK_BULK_HELPER_COMMAND), arguments);
        EXPECT_TRUE(helper.waitForStarted());
        Run result;
        if (fromWrite) {
            while (!result.output.contains("writing\n") && helper.state() == QProcess::Running)
                if (helper.waitForReadyRead(30000))
                    result.output += helper.readAllStandardOutput();
        }
        if (!helper.waitForFinished(delayMs)) {
            helper.kill(); // SIGKILL
            helper.waitForFinished();
            result.killed = helper.exitStatus() == QProcess::CrashExit;
        }
        result.output += helper.readAllStandardOutput();
        if (!result.killed) {
            EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().constData();
        }
        return result;
    }

    // Runs once to its end and returns how long that took, from the start and from the write.
    struct Timing {
        int wholeMs = 0;
        int writeMs = 0;
    };
    Timing calibrate(const QStringList& arguments, const QByteArray& expected) {
        QElapsedTimer timer;
        timer.start();
        QProcess helper;
        helper.start(QStringLiteral(ORVIK_BULK_HELPER_COMMAND), arguments);
        EXPECT_TRUE(helper.waitForStarted());
        QByteArray output;
        qint64 writing = -1;
        while (helper.state() == QProcess::Running || helper.bytesAvailable() > 0) {
            helper.waitForReadyRead(100);
            output += helper.readAllStandardOutput();
            if (writing < 0 && output.contains("writing\n"))
                writing = timer.elapsed();
        }
        EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().constData();
        EXPECT_EQ(output, "writing\n" + expected + "\n");
        Timing timing{static_cast<int>(timer.elapsed()), static_cast<int>(timer.elapsed() - std::max<qint64>(writing, 0))};
        std::printf("a whole run takes %d ms, its bulk write %d ms\n", timing.wholeMs, timing.writeMs);
        return timing;
    }

    // The file is whole once a connection has rolled back whatever journal the kill left.
    std::shared_ptr<SQLiteConnection> checkedDatabase() {
        auto connection = openWritable(path);
        SQLiteStatement check = connection->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
        EXPECT_TRUE(check.step());
        EXPECT_EQ(check.value(0).textValue(), QStringLiteral("ok"));
        return connection;
    }

    // A new staging in the same root removes what a killed run left there: only its own folder
    // remains.
    void expectStagingSwept() {
        if (!QFileInfo::exists(staging))
            return;
        PluginStreaming streaming(staging, monotonicSeconds,
                                  [] { return static_cast<double>(QDateTime::currentSecsSinceEpoch()) + 7200; });
        const std::shared_ptr<PluginStreamBuilder> builder = streaming.reserve().takeResult();
        EXPECT_EQ(QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QFileInfo(builder->directory()).fileName()});
    }

    // The run's history entry, if it made one, is still open or tells what the file shows.
    void expectHistoryMatches(bool written, const std::optional<std::int64_t>& changed) {
        if (!QFileInfo::exists(history))
            return;
        const QList<PluginHistoryEntry> entries =
            PluginHistoryDatabase(history).page(std::nullopt, std::nullopt, PluginHistoryDatabase::largestPage);
        ASSERT_LE(entries.size(), seenEntries + 1);
        if (entries.size() == seenEntries)
            return;
        const PluginHistoryEntry& entry = entries.front();
        seenEntries = entries.size();
        EXPECT_TRUE(entry.snapshot) << "every entry names its recovery snapshot";
        if (entry.outcome == u"unknown")
            return;
        EXPECT_EQ(entry.outcome, written ? QStringLiteral("committed") : QStringLiteral("notCommitted"));
        if (written)
            EXPECT_EQ(entry.changedRows, changed);
    }

    // Every other run is killed at a moment of its bulk write (reservation, snapshot, write,
    // history), the others anywhere from their start.
    static bool fromWrite(int attempt) { return attempt % 2 == 0; }
    int delay(std::mt19937& random, const Timing& timing, int attempt) {
        const int span = fromWrite(attempt) ? std::max(timing.writeMs, 1) : timing.wholeMs;
        return std::uniform_int_distribution<int>(0, span + span / 4)(random);
    }

    QTemporaryDir folder;
    QString path;
    QString store;
    QString history;
    QString staging;
    unsigned seed = 0;
    qsizetype seenEntries = 0;
};

} // namespace

TEST_P(PluginBulkKillTest, KilledStreamedImportLeavesTheOldOrTheNewRows) {
    constexpr int rows = 4000;
    makeDatabase(path, "CREATE TABLE imported(id INTEGER PRIMARY KEY, a TEXT NOT NULL, b INTEGER);"
                       "INSERT INTO imported(a, b) VALUES ('old', 0);");
    const QString csv = folder.filePath(QStringLiteral("rows.csv"));
    {
        QFile file(csv);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray text = "a,b\n";
        for (int row = 1; row <= rows; ++row)
            text += "row " + QByteArray::number(row) + "," + QByteArray::number(row) + "\n";
        ASSERT_EQ(file.write(text), text.size());
    }
    const QStringList arguments{QStringLiteral("import"), path, store, history, staging, csv};

    std::int64_t expected = 1 + rows;
    const Timing timing = calibrate(arguments, "done " + QByteArray::number(rows));
    EXPECT_EQ(scalar(checkedDatabase(), "SELECT count(*) FROM imported"), expected);
    expectHistoryMatches(true, rows);

    std::mt19937 random(seed);
    for (int attempt = 0; attempt < killedRuns; ++attempt) {
        const int delayMs = delay(random, timing, attempt);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", run " << attempt << ", killed after " << delayMs << " ms");
        const Run killed = run(arguments, delayMs, fromWrite(attempt));
        const std::int64_t count = scalar(checkedDatabase(), "SELECT count(*) FROM imported");
        const bool written = count == expected + rows;
        EXPECT_TRUE(count == expected || written) << count;
        EXPECT_TRUE(killed.killed || written);
        expectHistoryMatches(written, rows);
        expectStagingSwept();
        expected = count;
        std::printf("run %d: killed %d ms after its %s, %s\n", attempt, delayMs, fromWrite(attempt) ? "write began" : "start",
                    written ? "written" : "not written");
    }
}

TEST_P(PluginBulkKillTest, KilledJobCommitLeavesTheOldOrTheNewValues) {
    // A few MiB of other rows make the recovery snapshot take a while.
    makeDatabase(path, "CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                       "  INSERT INTO items(id, v) SELECT i, 0 FROM n;"
                       "CREATE TABLE filler(data BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024)"
                       "  INSERT INTO filler(data) SELECT randomblob(4096) FROM n;");
    const QStringList arguments{QStringLiteral("job"), path, store, history};
    const auto reset = [&] { runScript(openWritable(path), "UPDATE items SET v = 0;"); };

    const Timing timing = calibrate(arguments, "done 80");
    EXPECT_EQ(scalar(checkedDatabase(), "SELECT count(*) FROM items WHERE v = 1 AND id <= 80"), 80);
    expectHistoryMatches(true, 80);

    std::mt19937 random(seed);
    for (int attempt = 0; attempt < killedRuns; ++attempt) {
        reset();
        const int delayMs = delay(random, timing, attempt);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", run " << attempt << ", killed after " << delayMs << " ms");
        const Run killed = run(arguments, delayMs, fromWrite(attempt));
        const auto database = checkedDatabase();
        const std::int64_t updated = scalar(database, "SELECT count(*) FROM items WHERE v = 1");
        EXPECT_TRUE(updated == 0 || updated == 80) << updated;
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM items WHERE v = 1 AND id > 80"), 0);
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM items WHERE v NOT IN (0, 1)"), 0);
        EXPECT_TRUE(killed.killed || updated == 80);
        expectHistoryMatches(updated == 80, 80);
        std::printf("run %d: killed %d ms after its %s, %s\n", attempt, delayMs, fromWrite(attempt) ? "write began" : "start",
                    updated == 80 ? "written" : "not written");
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PluginBulkKillTest, ::testing::ValuesIn(killSeeds));
