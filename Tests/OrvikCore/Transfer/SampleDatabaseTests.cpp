// The sample shop the build makes is the first file a new user opens: its stand-alone table takes
// every reviewed change (guided clean-up, CSV reconciliation, SQL patch), while the rest of the
// shop keeps its foreign keys and its view.

#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Transfer/ReviewedTestSupport.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QFile>
#include <QUuid>

#include <utility>

namespace orvik {
namespace {

using test::refusal;

class SampleDatabase : public test::ReviewedFixture {
protected:
    // A copy of the sample under `name`, so nothing here changes the one the build made.
    QString copy(const QString& name) {
        const QString path = folder.path(name);
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORVIK_SAMPLE_DATABASE), path));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }

    static std::shared_ptr<SnapshotLease> leaseOver(const QString& path) {
        Snapshot snapshot;
        snapshot.id = QUuid::createUuid();
        snapshot.databaseID = QStringLiteral("sample");
        return std::make_shared<SnapshotLease>(snapshot, path, FileLock::adopt(-1, true));
    }
};

TEST_F(SampleDatabase, ItsStandAloneTableTakesEveryReviewedChange) {
    const QString before = copy(QStringLiteral("before.sqlite"));
    database = copy(QStringLiteral("main.sqlite"));
    const TableSchema pages = schema(QStringLiteral("catalog_pages"));
    QStringList types;
    for (const DatabaseColumn& column : pages.columns)
        types.append(column.type);
    EXPECT_EQ(types, QStringList({"INTEGER", "TEXT", "TEXT", "BLOB"}));

    // A guided clean-up: the titles with stray spaces are trimmed.
    const ChangeReview trim = cleanup(QStringLiteral("catalog_pages"), QStringLiteral("title"));
    EXPECT_GT(trim.updated, 0);
    stager.commitNow(trim.id, *snapshots);
    EXPECT_EQ(rows("SELECT count(*) FROM catalog_pages WHERE title <> trim(title)"), QStringList{"0"});
    EXPECT_EQ(integrity(), QStringLiteral("ok"));

    // A CSV reconciliation by primary key.
    const QString csv = folder.path(QStringLiteral("pages.csv"));
    {
        QFile file(csv);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("id,title\n1,Mugs & cups\n99,New page\n");
    }
    const QStringList headers = stager.csvHeadersNow(csv, {});
    const ChangeReview reconciled =
        stager.reconcileCSVNow(database, schema(QStringLiteral("catalog_pages")), csv, {}, headers,
                               {{QStringLiteral("id"), CSVConversion::integer}, {QStringLiteral("title"), CSVConversion::text}},
                               CSVReconcileMode::both, std::nullopt, policy);
    EXPECT_EQ(reconciled.inserted, 1);
    EXPECT_EQ(reconciled.updated, 1);
    stager.discardNow();

    // A guarded SQL patch of the clean-up, from a comparison of the file before and after it.
    DatabaseDiffService diff;
    QString status;
    for (const TableDifference& table : finishedResult(diff.compare(leaseOver(before), leaseOver(database))))
        if (table.name == QStringLiteral("catalog_pages"))
            status = table.status;
    EXPECT_EQ(status, QStringLiteral("Compared"));
    QSet<std::int64_t> ids;
    for (const DifferenceRow& row : finishedResult(diff.rows(QStringLiteral("table:catalog_pages"), 0, 100)))
        ids.insert(row.id);
    EXPECT_EQ(ids.size(), trim.updated);
    const SQLPatch patch = finishedResult(diff.sqlPatch(QStringLiteral("table:catalog_pages"), ids, PatchDirection::forward));
    EXPECT_EQ(patch.rowCount, ids.size());
    diff.close().waitForFinished();
}

TEST_F(SampleDatabase, TheRestOfTheShopKeepsItsForeignKeysAndItsView) {
    database = copy(QStringLiteral("main.sqlite"));
    EXPECT_EQ(rows("SELECT name FROM sqlite_schema WHERE type = 'view'"), QStringList{"order_totals"});
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), QStringList{"0"});
    const std::pair<const char*, const char*> linked[] = {
        {"suppliers", "name"}, {"products", "name"}, {"customers", "name"}, {"orders", "status"},
        {"order_items", "quantity"}};
    for (const auto& table : linked)
        EXPECT_EQ(refusal([&] { cleanup(QString::fromUtf8(table.first), QString::fromUtf8(table.second)); }),
                  ReviewedTable::foreignKeysRefusal)
            << table.first;
}

} // namespace
} // namespace orvik
