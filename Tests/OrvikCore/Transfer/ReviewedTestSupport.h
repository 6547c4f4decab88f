#pragma once

// A database, a stager, an unlocked write policy and a private snapshot store for the tests of
// reviewed changes. Staging folders go below the fixture's own folder, so each test sees its own.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvik::test {

// The refusal sentence of a body, or "" when it succeeds.
template <class F>
std::string refusal(F&& body) {
    try {
        body();
    } catch (const DatabaseError& error) {
        return error.detail().toStdString();
    }
    return {};
}

class ReviewedFixture : public ::testing::Test {
public:
    void SetUp() override { policy->update(true); }

    QString make(const char* script) {
        database = folder.create(QStringLiteral("main.sqlite"), script);
        return database;
    }

    TableSchema schema(const QString& table) {
        DatabaseReader reader;
        for (const DatabaseObject& object : finishedResult(reader.open(database)))
            if (object.name == table)
                return finishedResult(reader.schema(object));
        ADD_FAILURE() << "no table " << table.toStdString();
        return {};
    }

    // The rows at grid positions of the whole table, as the grid reads them.
    QList<DatabaseRow> gridRows(const QString& table, const QSet<std::int64_t>& positions) {
        DatabaseReader reader;
        reader.open(database).waitForFinished();
        return finishedResult(reader.selectedRows(schema(table), BrowseRequest(), positions));
    }

    ChangeReview cleanup(const QString& table, const QString& column,
                         CleanupOperation operation = CleanupOperation::trim,
                         const std::optional<QList<DatabaseRow>>& selected = std::nullopt,
                         const QString& find = {}, const QString& replacement = {}) {
        return stager.cleanupNow(database, schema(table), BrowseRequest(), selected, column, operation, find,
                                 replacement, policy);
    }

    // The rows of a query, each as its values' display texts joined by "|".
    QStringList rows(const char* sql) {
        const auto connection = SQLiteConnection::open(database, {});
        SQLiteStatement statement = connection->prepare(QByteArray(sql));
        QStringList result;
        while (statement.step()) {
            QStringList cells;
            for (const SQLiteValue& value : statement.row(true))
                cells.append(value.isNull() ? QStringLiteral("NULL") : value.display());
            result.append(cells.join(u'|'));
        }
        return result;
    }

    QString integrity() { return rows("PRAGMA integrity_check").join(u','); }

    // Staging folders left below the private temporary folder.
    QStringList stagingFolders() const {
        return QDir(folder.folder() + QStringLiteral("/orvik"))
            .entryList({QStringLiteral("orvik-review-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    TemporaryDatabases folder;
    QString database;
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(folder.path(QStringLiteral("store")));
    // Staging folders go below this test's own folder.
    ReviewedChanges stager{folder.folder() + QStringLiteral("/orvik")};
};

} // namespace orvik::test
