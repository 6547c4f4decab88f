/*
 * Checks which plugin jobs can be chosen for automation, when a stored step still counts as valid,
 * and how the write history is paged, matched to files and used for recovery. A step carries the
 * digest of the package it was made from, and validation compares it with the manager's current
 * entry, so the tests change the entry, the step, the package or the session between making a step
 * and validating it. History tests write records straight into the history store and read them
 * back through the manager. Failures are compared by their exact sentence in nearly every case.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QDir>
#include <QFile>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.rules");
const QString tally = QStringLiteral("tally");
// Shared by four different causes below: another digest, a missing job, a registration error and a
// disabled plugin.
const QString stepChanged =
    QStringLiteral("Automation job or plugin approval changed. Recreate this rule after reviewing the plugin.");
const QString noRecovery = QStringLiteral("No recovery snapshot was recorded for this operation.");
const QString notStored =
    QStringLiteral("This history entry is no longer stored. Its recovery snapshot may still be listed in Snapshots.");

// A read job with one whole-number field "limit" from 1 to 5.
PluginJob fieldJob() {
    PluginJob job = declaredJob(tally, QStringLiteral("read"));
    PluginInspectorField limit;
    limit.id = QStringLiteral("limit");
    limit.type = QStringLiteral("number");
    limit.label = QStringLiteral("Limit");
    limit.initialValue = PluginInspectorValue::number(1);
    limit.minimum = 1;
    limit.maximum = 5;
    limit.integer = true;
    job.fields = QList<PluginInspectorField>{limit};
    return job;
}

// Fits the field of fieldJob: 2 is whole and lies within 1 to 5.
const PluginInspectorValues fitting{{QStringLiteral("limit"), PluginInspectorValue::number(2)}};

// Starts one plugin with a single read job, so each test begins with a step that validates and
// then breaks one thing.
struct Rules : JobPlugins {
    Rules() { start(plugin, {QStringLiteral("database.read")}, {fieldJob()}); }

    QString digest() {
        // Read from the live entry on each call, so a step made after the package is approved
        // again carries the new digest, while an older step keeps the old one.
        return onManager([&] { return core().entries.at(plugin).package.digest; });
    }
    PluginAutomationStep step() { return PluginAutomationStep{plugin, tally, digest(), fitting}; }
    QFuture<InstalledJob> validate(const PluginAutomationStep& checked) {
        return manager->validateAutomationStep(checked, database);
    }
    template <class Change>
    void set(Change change) {
        // Edits the entry in place, without discovery or approval, so a row can isolate one
        // condition. The plugin must already have an entry, since at throws otherwise.
        onManager([&] { change(core().entries.at(plugin)); });
    }
    PluginHistoryDatabase& history() { return *core().historyStore; }
};

} // namespace

TEST(PluginAutomationChoices, ChoicesAreTheJobsOfUsablePluginsPinnedToTheirDigest) {
    JobPlugins plugins;
    PluginReply registration;
    registration.jobs = QList<PluginJob>{declaredJob(tally, QStringLiteral("read"))};
    // Added out of order on purpose: the choices are expected by id, a.ok before b.ran.
    for (const char* id : {"b.ran", "a.ok", "c.failed"})
        plugins.add(QString::fromUtf8(id), {QStringLiteral("database.read")}, registration);
    plugins.enableAll();
    // All three count at first, so the later drop to two comes from the registration error alone.
    EXPECT_TRUE(finishedResult(plugins.manager->automationChoices()).size() == 3);
    plugins.onManager([&] {
        // A registration error removes the plugin's jobs from the choices, whereas a failed last
        // run does not.
        plugins.core().entries.at(QStringLiteral("c.failed")).registrationError = QStringLiteral("Broken.");
        plugins.core().entries.at(QStringLiteral("b.ran")).lastRunError = QStringLiteral("This plugin is already running.");
    });

    const QList<PluginAutomationChoice> choices = finishedResult(plugins.manager->automationChoices());
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices.at(0).id(), QStringLiteral("a.ok/tally"));
    EXPECT_EQ(choices.at(1).id(), QStringLiteral("b.ran/tally"));
    plugins.onManager([&] {
        EXPECT_EQ(choices.at(0).digest, plugins.core().entries.at(QStringLiteral("a.ok")).package.digest);
        EXPECT_EQ(choices.at(1).digest, plugins.core().entries.at(QStringLiteral("b.ran")).package.digest);
    });
    // Guards the two checks above: if the packages shared a digest, a choice pinned to the wrong
    // plugin would go unnoticed.
    EXPECT_NE(choices.at(0).digest, choices.at(1).digest);
}

TEST(PluginAutomationChoices, AStepIsCheckedAgainstTheApprovedPackageItsFieldsAndTheSession) {
    struct Row {
        const char* name;
        // Runs after the step is made, so it can alter either the step or the state it is checked
        // against.
        std::function<void(Rules&, PluginAutomationStep&)> change;
        QString failure; // empty: the step is valid
    };
    const Row rows[] = {
        {"a correct step", [](Rules&, PluginAutomationStep&) {}, QString()},
        // The plugin's last command failed: its rules still run.
        {"after a failed command",
         [](Rules& rules, PluginAutomationStep&) {
             rules.set([](auto& entry) { entry.lastRunError = QStringLiteral("This plugin is already running."); });
         },
         QString()},
        {"another digest", [](Rules&, PluginAutomationStep& step) { step.digest = QString(64, u'0'); }, stepChanged},
        {"a job no longer registered", [](Rules&, PluginAutomationStep& step) { step.job = QStringLiteral("gone"); },
         stepChanged},
        {"a registration error",
         [](Rules& rules, PluginAutomationStep&) {
             rules.set([](auto& entry) { entry.registrationError = QStringLiteral("Broken."); });
         },
         stepChanged},
        {"a disabled plugin",
         [](Rules& rules, PluginAutomationStep&) { rules.set([](auto& entry) { entry.enabled = false; }); },
         stepChanged},
        {"a value out of range",
         [](Rules&, PluginAutomationStep& step) {
             // 9 exceeds the maximum of 5. The expected sentence wraps the label in the Unicode
             // isolate characters U+2068 and U+2069, which are part of the text compared.
             step.fields = {{QStringLiteral("limit"), PluginInspectorValue::number(9)}};
         },
         QStringLiteral("\"\u2068Limit\u2069\" must be a valid number within its allowed range (whole numbers only).")},
        {"a field the job no longer has",
         [](Rules& rules, PluginAutomationStep&) { rules.set([](auto& entry) { entry.jobs[0].fields.reset(); }); },
         QStringLiteral("Inspector fields are missing or unexpected.")},
        {"a closed session",
         [](Rules& rules, PluginAutomationStep&) { rules.database->revoke(); }, sessionClosed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh fixture for each row, because changes to the entry or a revoked database would
        // otherwise carry over to the next row.
        Rules rules;
        PluginAutomationStep step = rules.step();
        row.change(rules, step);
        if (row.failure.isEmpty()) {
            const InstalledJob job = finishedResult(rules.validate(step));
            EXPECT_EQ(job.id(), plugin + QStringLiteral("/tally"));
            EXPECT_EQ(job.job, fieldJob());
        } else {
            EXPECT_EQ(failureOf(rules.validate(step)), row.failure);
        }
    }
}

TEST(PluginAutomationChoices, AStepMadeBeforeThePackageChangedIsRefused) {
    Rules rules;
    const PluginAutomationStep step = rules.step();
    QFile entry(rules.user() + u'/' + plugin + QStringLiteral(".orvik-plugin/main.js"));
    ASSERT_TRUE(entry.open(QIODevice::Append));
    // Even a trailing comment alters the package's content, and with it the digest.
    entry.write("// changed\n");
    entry.close();
    // The same job id under the package approved again.
    const QString source = ManagerRoots::sourceOf(plugin);
    // Registrations are looked up by the full source text, so the key must equal the file after
    // the append, newline included. The same registration is reused so that only the digest
    // differs.
    rules.registrations[source + QStringLiteral("// changed\n")] = rules.registrations.at(source);
    rules.discover();
    // Has to follow the discovery, so that the changed package is the one enabled.
    rules.enable(plugin);
    EXPECT_NE(rules.digest(), step.digest);
    // The job id and the fields still fit; the digest alone makes the old step fail, and a step
    // made now passes.
    EXPECT_EQ(failureOf(rules.validate(step)), stepChanged);
    EXPECT_EQ(finishedResult(rules.validate(rules.step())).id(), plugin + QStringLiteral("/tally"));
}

TEST(PluginAutomationChoices, AStepGivesWayToABumpWhileTheSessionIsChecked) {
    Rules rules;
    // Must be set up before validate is called. The session stays open here, so the failure is the
    // revoked access one and not sessionClosed.
    rules.bumpAfter(QStringLiteral("validateJobSession"));
    EXPECT_EQ(failureOf(rules.validate(rules.step())), accessRevoked);
}

TEST(PluginEditHistory, PagesHoldAtMostFiftyEntriesOfTheirSourceNewestFirst) {
    Rules rules;
    const QString source = rules.database->databasePath();
    const QString other = rules.databases.create(QStringLiteral("other.sqlite"), "CREATE TABLE u(y);");
    // Writes 0 to 54. The first page holds 54 down to 5, which leaves 4 down to 0 for the second.
    for (int index = 0; index < 55; ++index)
        rules.history().begin(plugin, QStringLiteral("Write %1").arg(index), source, std::nullopt);
    // The newest record of all, but for another database, so it would head the first page if the
    // source filter failed.
    rules.history().begin(plugin, QStringLiteral("Elsewhere"), other, std::nullopt);

    const QList<PluginHistoryEntry> first = rules.manager->mutationHistory(source);
    ASSERT_EQ(first.size(), 50);
    EXPECT_EQ(first.front().operation, QStringLiteral("Write 54"));
    EXPECT_GT(first.front().sequence, first.back().sequence);
    // The sequence is an exclusive upper bound: passing the last one seen continues with older
    // entries and repeats none.
    const QList<PluginHistoryEntry> rest = rules.manager->mutationHistory(source, first.back().sequence);
    ASSERT_EQ(rest.size(), 5);
    EXPECT_EQ(rest.back().operation, QStringLiteral("Write 0"));
    // Without a source, entries of every database are listed together, newest first.
    EXPECT_EQ(rules.manager->mutationHistory(std::nullopt).front().operation, QStringLiteral("Elsewhere"));
    try {
        // A bound of 0 is refused by an exception thrown from the call itself, not returned as an
        // empty page.
        rules.manager->mutationHistory(source, 0);
        ADD_FAILURE() << "a page before sequence 0 was read";
    } catch (...) {
        EXPECT_EQ(failureSentence(std::current_exception()), QStringLiteral("Invalid history page."));
    }
    // A manager without an approvals file keeps no history.
    EXPECT_TRUE(PluginManager().mutationHistory(source).isEmpty());
}

TEST(PluginEditHistory, ARecordMatchesOnlyTheFileThatWasWritten) {
    Rules rules;
    const QString source = rules.databases.create(QStringLiteral("replaced.sqlite"), "CREATE TABLE u(y);");
    const PluginHistoryEntry written = rules.history().begin(plugin, QStringLiteral("Write"), source, std::nullopt);
    // The checks below depend on an identity having been stored when the record was begun.
    ASSERT_TRUE(written.sourceIdentity);
    EXPECT_TRUE(rules.manager->mutationSourceMatches(written));

    PluginHistoryEntry unidentified = written;
    // The file is untouched here, yet a record without an identity matches nothing: the path alone
    // is not accepted as proof.
    unidentified.sourceIdentity.reset();
    EXPECT_FALSE(rules.manager->mutationSourceMatches(unidentified));

    // Another file moved to the same path while the first still exists: another file number.
    const QString replacement = rules.databases.create(QStringLiteral("replacement.sqlite"), "CREATE TABLE u(y);");
    const QString kept = source + QStringLiteral(".kept");
    // The original has to move away first, because QFile::rename does not overwrite an existing
    // file.
    ASSERT_TRUE(QFile::rename(source, kept));
    ASSERT_TRUE(QFile::rename(replacement, source));
    EXPECT_FALSE(rules.manager->mutationSourceMatches(written));
    ASSERT_TRUE(QFile::remove(source));
    EXPECT_FALSE(rules.manager->mutationSourceMatches(written)); // gone
    ASSERT_TRUE(QDir().mkdir(source));
    EXPECT_FALSE(rules.manager->mutationSourceMatches(written)); // not a regular file
}

TEST(PluginEditHistory, ARecoveryOpensTheRecordedSnapshotWhateverTheRevision) {
    Rules rules;
    const auto snapshots = std::make_shared<SnapshotService>(rules.folder.path() + QStringLiteral("/snapshots"));
    const QString source = rules.database->databasePath();
    // Waits for the snapshot to be complete, since the history record below needs the finished
    // snapshot.
    const Snapshot snapshot = finishedResult(snapshots->create(source, QStringLiteral("Before plugin write")));
    const PluginHistoryEntry recorded = rules.history().begin(plugin, QStringLiteral("Write"), source, snapshot);
    const PluginHistoryEntry bare = rules.history().begin(plugin, QStringLiteral("Write"), source, std::nullopt);
    // Moves the manager to a new revision after the records were made; unlike a step being
    // validated, a recovery is not refused for that.
    rules.onManager([&] { rules.core().bump(); });

    const std::shared_ptr<SnapshotLease> lease = finishedResult(rules.manager->openMutationRecovery(recorded.id, snapshots));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->snapshot().id, snapshot.id);
    EXPECT_TRUE(QFile::exists(lease->databasePath()));

    // Two separate reasons: this record exists but holds no snapshot, while the random id below
    // has no record at all.
    EXPECT_EQ(failureOf(rules.manager->openMutationRecovery(bare.id, snapshots)), noRecovery);
    EXPECT_EQ(failureOf(rules.manager->openMutationRecovery(QUuid::createUuid(), snapshots)), notStored);

    // Pruned by later writes, the record is gone though its snapshot is still there.
    runScript(openWritable(rules.history().file()), "DELETE FROM operations;");
    EXPECT_EQ(failureOf(rules.manager->openMutationRecovery(recorded.id, snapshots)), notStored);
    // The lease opened earlier keeps its database file even though the record that led to it is
    // gone.
    EXPECT_TRUE(QFile::exists(lease->databasePath()));
}

TEST(PluginEditHistory, ARecoveryOfADeletedSnapshotFailsWithTheSnapshotServicesReason) {
    Rules rules;
    const auto snapshots = std::make_shared<SnapshotService>(rules.folder.path() + QStringLiteral("/snapshots"));
    const QString source = rules.database->databasePath();
    const Snapshot snapshot = finishedResult(snapshots->create(source, QStringLiteral("Before plugin write")));
    const PluginHistoryEntry recorded = rules.history().begin(plugin, QStringLiteral("Write"), source, snapshot);
    // Waits for the deletion to finish, so the recovery cannot still find the snapshot.
    finishedResult(snapshots->deleteSnapshot(snapshot));
    const QString failure = failureOf(rules.manager->openMutationRecovery(recorded.id, snapshots));
    // The exact sentence is left open. It only has to be a failure, and not noRecovery, because
    // the record does name a snapshot.
    EXPECT_NE(failure, QStringLiteral("(no failure)"));
    EXPECT_NE(failure, noRecovery);
}
