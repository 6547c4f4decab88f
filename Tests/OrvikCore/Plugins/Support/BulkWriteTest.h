#pragma once

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/PatientDatabase.h"
#include "Support/TestDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace orvik::test {

// What every test of a plugin bulk writer needs: a database file, a plugin session on it whose
// clock the test sets, a snapshot store of its own, a fake edit history and a plan lease.
class BulkWriteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(storeParent.isValid()); }

    // Opens the session on `path` with plugin writes on, and records its writes under `plugin`
    // and `operation` in the fake history.
    void openSession(const QString& plugin, const QString& operation,
                     std::shared_ptr<const PluginAppMigrations> rules = nullptr) {
        database = std::make_unique<PluginDatabase>(path, [this] { return now.load(); }, std::move(rules));
        database->prepare().waitForFinished();
        database->writePolicy()->update(true);
        history = PluginHistoryContext{store, plugin, operation};
    }

    // The first column of the first row `sql` reads from the file, as an integer, read as another
    // program would while the session may hold the file.
    std::int64_t scalar(const char* sql) {
        const PatientAnswer answer = readPatiently(path, QByteArray(sql));
        EXPECT_TRUE(answer.ok()) << answer.failure.toStdString();
        EXPECT_TRUE(answer.first);
        return answer.first ? answer.first->integerValue() : 0;
    }

    QList<Snapshot> recoverySnapshots() { return finishedResult(snapshots->history(path)); }

    TemporaryDatabases databases;
    QString path;
    std::atomic<double> now{1000};
    std::unique_ptr<PluginDatabase> database;
    QTemporaryDir storeParent;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(storeParent.filePath(QStringLiteral("store")));
    std::shared_ptr<FakeHistoryStore> store = std::make_shared<FakeHistoryStore>();
    std::optional<PluginHistoryContext> history{PluginHistoryContext{}};
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
};

} // namespace orvik::test
