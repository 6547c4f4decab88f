// The App database sheet's model over the real plugin manager, whose plugin a scripted runner
// answers, and the real App rules on real files: listing, reviewing an upgrade or an adoption,
// running it behind a recovery snapshot, failures, and closing while a step still runs.

#include "Orvik/Plugins/Apps/AppUpgradePlugins.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace orvik;
using namespace orvik::test;

namespace {

#define SETTLE(model) QTRY_VERIFY(!(model).busy())

// Opens the model on the fixture's database and waits for the App list.
InstalledApp listed(PluginAppUpgradeModel& model, AppUpgrades& apps) {
    model.open(apps.database);
    [&] { SETTLE(model); }();
    return model.apps().value(0);
}

} // namespace

class PluginAppUpgradeModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anUpgradeIsListedReviewedAndRun() {
        AppUpgrades apps;
        apps.owned(1);
        PluginAppUpgradeModel model(apps.shared, apps.snapshots);
        // Closed: nothing at all.
        QVERIFY(model.apps().isEmpty() && !model.plan() && !model.result() && !model.busy() && !model.error());

        model.open(apps.database);
        QVERIFY(model.busy());
        QCOMPARE(model.database(), apps.database);
        SETTLE(model);
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.apps().size(), 1);
        const InstalledApp app = model.apps().first();
        QCOMPARE(app.id(), notesPlugin + QStringLiteral("/notes"));
        QCOMPARE(app.pluginName, QStringLiteral("Notes & Co"));

        model.review(app);
        QVERIFY(model.busy());
        SETTLE(model);
        QVERIFY2(model.plan(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.plan()->currentVersion, 1);
        QVERIFY(!model.plan()->adopting);
        QCOMPARE(model.plan()->pending().size(), 2);
        QVERIFY(!model.attemptedWrite());

        // The bar's reports come while the upgrade runs; they are kept by the model.
        QList<SnapshotProgress> reports;
        connect(&model, &PluginAppUpgradeModel::changed, this, [&] {
            if (model.progress() && (reports.isEmpty() || reports.last() != *model.progress()))
                reports.append(*model.progress());
        });
        model.upgrade();
        QVERIFY(model.attemptedWrite() && model.busy());
        SETTLE(model);
        QVERIFY2(model.result(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.result()->version, 3);
        QVERIFY(!model.result()->adopted);
        QVERIFY(model.result()->snapshot);
        QVERIFY(!model.plan());
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last().copiedPages, reports.last().totalPages);
        QCOMPARE(apps.applied(), QStringLiteral("3"));
        QCOMPARE(valueOf(apps.path, "SELECT body || ':' || ifnull(pinned, 'null') FROM notes"),
                 QStringLiteral("kept:null"));
        // The snapshot holds the file as it was.
        QCOMPARE(valueOf(model.result()->snapshot->databasePath(), "SELECT max(version) FROM _orvik_migrations"),
                 QStringLiteral("1"));

        // A new review clears the outcome; the file is now up to date.
        model.review(app);
        QVERIFY(!model.result() && !model.progress());
        SETTLE(model);
        QVERIFY(model.plan());
        QCOMPARE(model.plan()->currentVersion, 3);
        QVERIFY(model.plan()->pending().isEmpty());

        // Closing empties everything but the write flag.
        model.close();
        QVERIFY(model.apps().isEmpty() && !model.plan() && !model.database());
        QVERIFY(model.attemptedWrite());
    }

    void anAdoptionRecordsOwnershipAndKeepsTheRows() {
        AppUpgrades apps;
        apps.unowned(2);
        PluginAppUpgradeModel model(apps.shared, apps.snapshots);
        const InstalledApp app = listed(model, apps);
        // An upgrade has nothing to start from.
        model.review(app);
        SETTLE(model);
        QVERIFY(!model.plan());
        QCOMPARE(model.error(), QString::fromLatin1(pluginAppRuleMessages::missingMetadata));

        model.review(app, 2);
        QVERIFY(!model.error());
        SETTLE(model);
        QVERIFY2(model.plan(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.plan()->adopting);
        QCOMPARE(model.plan()->currentVersion, 2);
        model.upgrade();
        SETTLE(model);
        QVERIFY2(model.result(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.result()->adopted);
        QCOMPARE(model.result()->version, 2);
        QCOMPARE(apps.applied(), QStringLiteral("2"));
        QCOMPARE(valueOf(apps.path, "SELECT group_concat(body) FROM notes"), QStringLiteral("kept"));
    }

    void aFailedUpgradeKeepsThePlanForAnotherTry() {
        AppUpgrades apps;
        apps.owned(2);
        PluginAppUpgradeModel model(apps.shared, apps.snapshots);
        const InstalledApp app = listed(model, apps);
        // The schema does not match version 1 exactly: no plan.
        model.review(app, 1);
        SETTLE(model);
        QVERIFY(!model.plan());
        QVERIFY(model.error());

        model.review(app);
        SETTLE(model);
        QVERIFY(model.plan());
        apps.database->writePolicy()->update(false);
        model.upgrade();
        SETTLE(model);
        QCOMPARE(model.error(), QStringLiteral("Unlock Orvik to make changes."));
        QVERIFY(model.plan() && !model.result());
        QVERIFY(model.attemptedWrite());
        QCOMPARE(apps.applied(), QStringLiteral("2"));

        apps.database->writePolicy()->update(true);
        model.upgrade();
        QVERIFY(!model.error());
        SETTLE(model);
        QVERIFY2(model.result(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(apps.applied(), QStringLiteral("3"));
    }

    void aStepIsRefusedWhileAnotherRunsOrWithoutItsInputs() {
        AppUpgrades apps;
        apps.owned(1);
        PluginAppUpgradeModel model(apps.shared, apps.snapshots);
        const InstalledApp app = listed(model, apps);
        model.upgrade();
        QVERIFY(!model.busy() && !model.attemptedWrite());

        HeldManager held(apps.core());
        model.open(apps.database);
        QVERIFY(model.busy());
        model.review(app);
        model.upgrade();
        held.release();
        SETTLE(model);
        QVERIFY(!model.plan() && !model.attemptedWrite() && !model.error());
        QCOMPARE(model.apps().size(), 1);

        // A review asked for while the upgrade runs leaves the plan on show alone.
        model.review(app);
        SETTLE(model);
        QVERIFY(model.plan());
        {
            HeldManager upgrading(apps.core());
            model.upgrade();
            QVERIFY(model.busy());
            model.review(app);
            QVERIFY(model.plan());
        }
        SETTLE(model);
        QVERIFY2(model.result(), qPrintable(model.error().value_or(QString())));

        model.close();
        model.review(app);
        QVERIFY(!model.busy());
        QVERIFY(handlePostedEvents());
        QVERIFY(!model.plan());
    }

    // Whatever the step, a report that comes after close() changes nothing, also once the sheet
    // was opened again.
    void closingDropsEveryLateReport() {
        const struct {
            const char* name;
            int version;                             // the file's App version
            std::optional<std::int64_t> adoption;    // reviewed as an adoption of this version
            bool upgrade;                            // an upgrade of the reviewed plan is held
        } cases[] = {
            {"listing", 1, std::nullopt, false},
            {"a review that succeeds", 1, std::nullopt, false},
            {"a review that fails", 1, 3, false},
            {"an upgrade", 1, std::nullopt, true},
        };
        for (const auto& row : cases) {
            AppUpgrades apps;
            apps.owned(row.version);
            PluginAppUpgradeModel model(apps.shared, apps.snapshots);
            const InstalledApp app = listed(model, apps);
            if (row.upgrade) {
                model.review(app);
                SETTLE(model);
                QVERIFY2(model.plan(), row.name);
            }
            const std::function<void(const SnapshotProgress&)> report = PluginAppUpgradeModelProbe(model).reporter();
            {
                HeldManager held(apps.core());
                if (row.upgrade)
                    model.upgrade();
                else if (std::string_view(row.name) == "listing")
                    model.open(apps.database);
                else
                    model.review(app, row.adoption);
                QVERIFY2(model.busy(), row.name);
                model.close();
                QVERIFY2(!model.busy(), row.name);
                model.open(apps.database);
                // A report from another thread, of the step that was closed.
                std::thread([&report] { report(SnapshotProgress{3, 9}); }).join();
            }
            SETTLE(model);
            QVERIFY(handlePostedEvents());
            QVERIFY2(!model.plan() && !model.result() && !model.progress() && !model.error(), row.name);
            QCOMPARE(model.apps().size(), 1);
            if (row.upgrade)
                QVERIFY2(model.attemptedWrite(), row.name);
        }
    }

    void progressFromAnyThreadReachesTheRunningUpgrade() {
        AppUpgrades apps;
        PluginAppUpgradeModel model(apps.shared, apps.snapshots);
        PluginAppUpgradeModelProbe probe(model);
        probe.busy(true);
        const std::function<void(const SnapshotProgress&)> report = probe.reporter();
        std::thread([&report] { report(SnapshotProgress{0, 0}); }).join();
        QTRY_VERIFY(model.progress());
        QCOMPARE(*model.progress(), (SnapshotProgress{0, 0}));
        // A model that went away hears nothing, and nothing breaks.
        auto gone = std::make_unique<PluginAppUpgradeModel>(apps.shared, apps.snapshots);
        const std::function<void(const SnapshotProgress&)> late = PluginAppUpgradeModelProbe(*gone).reporter();
        gone.reset();
        std::thread([&late] { late(SnapshotProgress{1, 2}); }).join();
        QVERIFY(handlePostedEvents());
    }
};

ORVIK_QTEST_MAIN(PluginAppUpgradeModelTest)
#include "tst_pluginappupgrademodel.moc"
