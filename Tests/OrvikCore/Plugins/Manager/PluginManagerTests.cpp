/*
 * Checks how the manager finds, trusts, installs and enables plugins, using temporary bundled and
 * user roots, an approvals file and a runner that the test scripts. Discovery reads the packages
 * and the approvals, and setEnabled writes the approvals and runs the plugin to register it, so a
 * package has to be discovered before it can be enabled. Tests compare the exact failure
 * sentences, the listed rows, the files on disk and the generation, which moves on with a
 * discovery or an enablement and stays put when an enabling is refused. State without a public
 * call is read or planted through onManager and core().
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Foundation/Json.h"
#include "Support/FifoGuard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace orvik;
using namespace orvik::test;

namespace {

// The same sentence is expected when the file being read is too large and when the file about to
// be written would be.
const QString sizeLimit = QStringLiteral("Plugin approval file exceeds its size limit.");
const QString notRegular = QStringLiteral("Plugin approval file must be a regular file.");

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that is missing or cannot be opened reads as empty, so comparing with expected
    // content fails in that case too.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An approvals file in the manager's own compact form.
QByteArray approvalsJson(const QList<std::pair<QString, PluginApproval>>& members) {
    QByteArray json = "{";
    for (const auto& [id, approval] : members) {
        // One byte is the opening brace alone. Anything longer means a member is already there and
        // a comma is needed.
        if (json.size() > 1)
            json += ',';
        json += '"' + id.toUtf8() + "\":" + approval.toJson();
    }
    return json + '}';
}

// Stale approvals of absent plugins, `bytes` long in all with the members given first.
QByteArray approvalsOfSize(QList<std::pair<QString, PluginApproval>> members, qsizetype bytes) {
    // Adds filler members until fewer than about 120 bytes are missing, then lengthens the last
    // digest to land exactly on the wanted size. The margin must be larger than one filler member
    // with its comma, or the padding at the end would be negative.
    int n = 0;
    for (qsizetype size = approvalsJson(members).size(); size + 120 < bytes;) {
        members.append({QStringLiteral("com.filler.p%1").arg(n++, 5, 10, QChar(u'0')), {QString(64, u'a'), false}});
        // The member is measured as a document of its own. Taking away its two braces and adding
        // the separating comma gives minus one. A first member has no comma, so the running size
        // may be one too high; the real size is measured again below.
        size += approvalsJson({members.last()}).size() - 1;
    }
    QByteArray json = approvalsJson(members);
    // The last member's digest takes up the rest.
    members.last().second.digest += QString(bytes - json.size(), u'b');
    return approvalsJson(members);
}

} // namespace

// MARK: - Approvals

TEST(PluginManagerApprovals, ReadingRefusesOversizedAndMalformedFiles) {
    struct Row {
        const char* name;
        std::function<void(const QString& state)> setUp;
        QString expected; // empty: discovery succeeds
    };
    const PluginApproval approval{QString(64, u'0'), true};
    // "*" accepts any failure, for sentences this test does not fix. The first two rows stand on
    // either side of the limit: 65,536 bytes is exactly 64 KiB and passes, and one byte more is
    // refused.
    const Row rows[] = {
        {"65,536 bytes", [&](const QString& state) { writeFile(state, approvalsOfSize({{QStringLiteral("com.example.a"), approval}}, 65536)); }, {}},
        {"65,537 bytes", [&](const QString& state) { writeFile(state, approvalsOfSize({{QStringLiteral("com.example.a"), approval}}, 65537)); }, sizeLimit},
        {"member without digest", [](const QString& state) { writeFile(state, R"({"com.example.a":{"enabled":true}})"); }, QStringLiteral("*")},
        {"member without enabled", [](const QString& state) { writeFile(state, R"({"com.example.a":{"digest":"00"}})"); }, QStringLiteral("*")},
        {"enabled as a string", [](const QString& state) { writeFile(state, R"({"com.example.a":{"digest":"00","enabled":"true"}})"); }, QStringLiteral("*")},
        // The JSON library's own sentence ends the message, with its full stop not doubled.
        {"a comma too many", [](const QString& state) { writeFile(state, R"({"com.example.a":{"digest":"00","enabled":true},})"); },
         QStringLiteral("The data is not valid JSON: The JSON document has an improper structure: missing or superfluous "
                        "commas, braces, missing keys, etc.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagerRoots roots;
        // A valid package is always present, so the empty list after a refusal comes from the
        // approvals file and not from empty roots.
        ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
        row.setUp(roots.state());
        const QString failure = failureOf(roots.manager->discover());
        if (row.expected.isEmpty()) {
            EXPECT_EQ(failure, QStringLiteral("(no failure)"));
            // Shows that the full-sized file was really read, not merely let through: its first
            // member is among the approvals.
            EXPECT_TRUE(roots.onManager([&] { return roots.core().approvals.contains(QStringLiteral("com.example.a")); }));
            continue;
        }
        if (row.expected == u"*")
            EXPECT_NE(failure, QStringLiteral("(no failure)"));
        else
            EXPECT_EQ(failure, row.expected);
        // A failed discovery must leave nothing half loaded, neither rows nor approvals.
        EXPECT_TRUE(finishedResult(roots.manager->installed()).isEmpty());
        EXPECT_TRUE(roots.onManager([&] { return roots.core().approvals.isEmpty(); }));
    }
}

TEST(PluginManagerApprovals, EnablingWritesAPrivateFileAndKeepsStaleMembers) {
    ManagerRoots roots;
    ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
    // This plugin is not installed, yet its approval must survive the rewrite. Its extra "note"
    // member must not stop the file from being read.
    writeFile(roots.state(), R"({"com.gone.b":{"digest":"ff","enabled":true,"note":1}})");
    roots.discover();
    const QList<InstalledPlugin> list = roots.enable(QStringLiteral("com.example.a"));
    EXPECT_TRUE(ManagerRoots::row(list, QStringLiteral("com.example.a"))->enabled);
    const JsonReader written = JsonReader::parse(readAll(roots.state()));
    EXPECT_TRUE(PluginApproval::fromJson(written.objectMember(u"com.example.a")).enabled);
    EXPECT_EQ(PluginApproval::fromJson(written.objectMember(u"com.gone.b")), (PluginApproval{QStringLiteral("ff"), true}));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(roots.state()).constData(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: reading and writing for the
    // owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Anything but a regular file in the approvals file's place, a link to one included, is refused
// with one sentence when it is read and when it would be written, without waiting on a FIFO for a
// writer and without touching what a link names.
TEST(PluginManagerApprovals, OnlyARegularFileIsReadOrWritten) {
    struct Row {
        const char* name;
        std::function<void(const QString& state, const QString& target)> make;
    };
    // symlink() takes what the link names first and the link's own path second, the reverse of
    // this lambda's parameters.
    const auto link = [](const QString& state, const QString& target) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(state).constData()), 0);
    };
    // In the last row the target is not created, so the test can also see whether a write through
    // the link would bring it into being.
    const Row rows[] = {
        {"FIFO", [](const QString& state, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(state).constData(), 0600), 0); }},
        {"folder", [](const QString& state, const QString&) { ASSERT_TRUE(QDir().mkpath(state)); }},
        {"link to a regular file", [&](const QString& state, const QString& target) {
             writeFile(target, "{}");
             link(state, target);
         }},
        {"dangling link", link},
    };
    for (const Row& row : rows) {
        for (const bool writing : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (writing ? ", writing" : ", reading"));
            ManagerRoots roots;
            ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
            // Discovery has to come before the odd file is put in place, since it would already
            // refuse it. That leaves setEnabled as the call that meets it when writing.
            if (writing)
                roots.discover();
            const QString target = roots.folder.path() + QStringLiteral("/target.json");
            // The FIFO and the links need their parent folder, which need not exist before the
            // manager has written anything.
            QDir().mkpath(QFileInfo(roots.state()).absolutePath());
            row.make(roots.state(), target);
            // Remembered before the call, so that a file created through the dangling link would
            // show up as a difference.
            const bool targetExists = QFileInfo::exists(target);
            QString failure;
            // Opening a FIFO for reading normally waits for a writer. The helper reports such a
            // wait as `blocked`, so a regression shows as a failed check.
            const FifoRun run = runBesideFifos(
                [&] {
                    failure = failureOf(writing ? roots.manager->setEnabled(QStringLiteral("com.example.a"), true, true)
                                                : roots.manager->discover());
                },
                {roots.state()});
            EXPECT_FALSE(run.blocked);
            EXPECT_EQ(failure.toStdString(), notRegular.toStdString());
            EXPECT_EQ(QFileInfo::exists(target), targetExists);
            if (targetExists)
                EXPECT_EQ(readAll(target), "{}");
            // The one discovery made the generation 1. The refused enabling must not announce a
            // change that did not happen.
            if (writing)
                EXPECT_EQ(roots.manager->generation(), 1);
        }
    }
}

// Approvals are never pruned: one more enabled member would pass 64 KiB.
TEST(PluginManagerApprovals, AnEnablingPastTheLimitIsRefused) {
    ManagerRoots roots;
    ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
    // This leaves 36 bytes up to 65,536. A new member needs more than that for its id and field
    // names, even before its digest is counted.
    const QByteArray full = approvalsOfSize({}, 65500);
    writeFile(roots.state(), full);
    roots.discover();
    EXPECT_EQ(failureOf(roots.manager->setEnabled(QStringLiteral("com.example.a"), true, true)), sizeLimit);
    // The refusal must come before anything is changed: the file keeps its bytes, the row stays
    // disabled and the generation stays at 1.
    EXPECT_EQ(readAll(roots.state()), full);
    EXPECT_FALSE(ManagerRoots::row(finishedResult(roots.manager->installed()), QStringLiteral("com.example.a"))->enabled);
    EXPECT_EQ(roots.manager->generation(), 1);
}

TEST(PluginManagerApprovals, ADisablePastTheLimitRemovesThePluginsMember) {
    ManagerRoots roots;
    const QString id = QStringLiteral("com.example.a");
    ManagerRoots::addPackage(roots.user(), id);
    roots.discover();
    // The approval must carry the digest of the package as it is on disk. With any other digest,
    // discovery would take the package for an edited one and show it as disabled.
    const QString digest = roots.onManager([&] { return roots.core().entries.at(id).package.digest; });
    // Exactly at the limit while enabled; "false" is one byte longer than "true".
    writeFile(roots.state(), approvalsOfSize({{id, {digest, true}}}, 65536));
    EXPECT_TRUE(ManagerRoots::row(roots.discover(), id)->enabled);
    // Writing "false" would make the file 65,537 bytes, but a user must still be able to disable a
    // plugin when the file is full. The member is removed instead.
    const QList<InstalledPlugin> list = finishedResult(roots.manager->setEnabled(id, false, false));
    EXPECT_FALSE(ManagerRoots::row(list, id)->enabled);
    const JsonReader written = JsonReader::parse(readAll(roots.state()));
    EXPECT_FALSE(written.contains(id));
    // Reads the file anew to show that a missing member means disabled, so the removal has the
    // same lasting effect as storing "false".
    EXPECT_FALSE(ManagerRoots::row(roots.discover(), id)->enabled);
}

// MARK: - Change stream and revocation

TEST(PluginManagerChanges, FirstTheRevisionInForceThenOnlyTheNewest) {
    ManagerRoots roots;
    const std::unique_ptr<PluginChangeSubscription> changes = roots.manager->changes();
    // A new subscription starts with the revision in force, here 0, before any change has
    // happened. After that, take() gives nothing until the next one.
    EXPECT_EQ(changes->take(), 0);
    EXPECT_EQ(changes->take(), std::nullopt);
    // Asked for before the change, so the future is still waiting when discovery moves the
    // revision and has to be completed by it.
    const QFuture<std::int64_t> waiting = changes->next();
    roots.discover();
    EXPECT_EQ(finishedResult(waiting), 1);
    roots.discover();
    roots.discover();
    // Revisions 1 (again), 2 and 3 were sent twice each; only the newest is kept.
    EXPECT_EQ(changes->take(), 3);
    EXPECT_EQ(changes->take(), std::nullopt);
    EXPECT_EQ(roots.manager->generation(), 3);
    EXPECT_EQ(finishedResult(roots.manager->contextRevision()), 3);
}

TEST(PluginManagerChanges, ADroppedSubscriptionIsForgottenOnTheNextTurn) {
    ManagerRoots roots;
    std::unique_ptr<PluginChangeSubscription> changes = roots.manager->changes();
    EXPECT_EQ(roots.onManager([&] { return roots.core().observers.size(); }), 1u);
    changes.reset();
    // Reading the count is itself a turn on the manager, and the dropped subscription must be gone
    // by then. No change has to be announced first.
    EXPECT_EQ(roots.onManager([&] { return roots.core().observers.size(); }), 0u);
}

TEST(PluginManagerChanges, EveryBumpRevokesPendingWorkButNotAnInstallationReview) {
    ManagerRoots roots;
    const QString id = QStringLiteral("com.example.a");
    ManagerRoots::addPackage(roots.user(), id);
    roots.discover();
    // The package lies outside both roots, so discovery does not list it and it is known through
    // its review alone.
    const QString review = ManagerRoots::addPackage(roots.folder.path() + QStringLiteral("/picked"), QStringLiteral("com.example.b"));
    finishedResult(roots.manager->reviewInstallation(review));
    // The test keeps its own pointers, because the maps are emptied by the bump and the leases
    // must still be there to show that they were revoked.
    QList<std::shared_ptr<PluginReadLifetime>> leases;
    for (int i = 0; i < 5; ++i)
        leases.append(std::make_shared<PluginReadLifetime>());
    roots.onManager([&] {
        PluginManager::Core& core = roots.core();
        // The pending work is planted directly, one lease for each map that holds them. No
        // command, job, import or export has to run first.
        core.commandOutputs[id] = {QUuid::createUuid(), 1, QStringLiteral("text"), nullptr, leases[0]};
        core.jobLeases[QUuid::createUuid()] = leases[1];
        core.jobDrafts[QUuid::createUuid()] = {};
        core.recordReads[QUuid::createUuid()] = {};
        core.importLeases[QUuid::createUuid()] = leases[2];
        core.importDrafts[QUuid::createUuid()] = {};
        core.exportLeases[QUuid::createUuid()] = leases[3];
        core.exportDrafts[QUuid::createUuid()] = {};
        core.appCreations[QUuid::createUuid()] = leases[4];
        core.jobPreparations.insert(id);
    });
    // Enabling serves as the bump that has to revoke everything planted above.
    roots.enable(id);
    for (const auto& lease : leases)
        EXPECT_FALSE(lease->isActive());
    roots.onManager([&] {
        const PluginManager::Core& core = roots.core();
        EXPECT_TRUE(core.commandOutputs.empty() && core.jobLeases.empty() && core.jobDrafts.empty() &&
                    core.recordReads.empty() && core.importLeases.empty() && core.importDrafts.empty() &&
                    core.exportLeases.empty() && core.exportDrafts.empty() && core.appCreations.empty());
        // The review from before the bump can still be installed. The preparation mark below is
        // not cleared by the bump either.
        EXPECT_EQ(core.installations.size(), 1u);
        EXPECT_EQ(core.jobPreparations.size(), 1u);
    });
}

// MARK: - Discovery and trust

TEST(PluginManagerDiscovery, TrustTable) {
    const QString builtIn = QStringLiteral("com.orvik.json-tools");
    const QString plain = QStringLiteral("com.example.a");
    struct Row {
        const char* name;
        std::function<void(ManagerRoots&)> setUp;
        // Whether the runner offers isolation. The reserved built-in is allowed to run without it;
        // the other allowed row, a non-reserved built-in, depends on it.
        bool isolation;
        QString id;
        bool trusted;
        bool executionAllowed;
        std::optional<QString> error;
    };
    const QString duplicate = QStringLiteral("Duplicate plugin ID. Remove the duplicate packages before enabling.");
    const QString needsIsolation = QStringLiteral("This package needs the signed isolated helper and a nonreserved plugin ID.");
    // Only a reserved id in the bundled root counts as trusted. The same id in the user root is
    // refused even with isolation, so a user package cannot gain trust by taking a reserved name.
    const Row rows[] = {
        {"reserved built-in", [&](ManagerRoots& r) { ManagerRoots::addPackage(r.bundled(), builtIn); }, false, builtIn, true, true, std::nullopt},
        {"one id in both roots", [&](ManagerRoots& r) {
             ManagerRoots::addPackage(r.bundled(), plain, {}, QStringLiteral("Built In"));
             ManagerRoots::addPackage(r.user(), plain, {}, QStringLiteral("User Copy"));
         }, true, plain, false, false, duplicate},
        {"reserved id in the user root", [&](ManagerRoots& r) { ManagerRoots::addPackage(r.user(), builtIn); }, true, builtIn, false, false, needsIsolation},
        {"non-reserved built-in, isolation", [&](ManagerRoots& r) { ManagerRoots::addPackage(r.bundled(), plain); }, true, plain, false, true, std::nullopt},
        {"non-reserved built-in, no isolation", [&](ManagerRoots& r) { ManagerRoots::addPackage(r.bundled(), plain); }, false, plain, false, false, needsIsolation},
        {"user plugin, no isolation", [&](ManagerRoots& r) { ManagerRoots::addPackage(r.user(), plain); }, false, plain, false, false, needsIsolation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagerRoots roots;
        // Set before discovery, whose rows already say whether a package may run.
        roots.runner->isolation = row.isolation;
        row.setUp(roots);
        const QList<InstalledPlugin> list = roots.discover();
        // Holds for the duplicate too: the two packages share one row, which carries the error.
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].id, row.id);
        EXPECT_EQ(list[0].trusted, row.trusted);
        EXPECT_EQ(list[0].executionAllowed, row.executionAllowed);
        EXPECT_EQ(list[0].error, row.error);
        // Eligibility is checked again when enabling, with a sentence of its own, so what the row
        // says and what setEnabled does must agree.
        const QString enabling = failureOf(roots.manager->setEnabled(row.id, true, true));
        if (row.executionAllowed)
            EXPECT_EQ(enabling, QStringLiteral("(no failure)"));
        else
            EXPECT_EQ(enabling, QStringLiteral("This package is not eligible for execution."));
        if (row.error == duplicate) {
            // The bundled package gives the shared row its name.
            EXPECT_EQ(list[0].name, QStringLiteral("Built In"));
            // Disabling needs no eligibility and clears the error until the next discovery.
            const QList<InstalledPlugin> disabled = finishedResult(roots.manager->setEnabled(row.id, false, false));
            EXPECT_EQ(disabled[0].error, std::nullopt);
            EXPECT_EQ(roots.discover()[0].error, duplicate);
        }
    }
}

TEST(PluginManagerDiscovery, NoRootsGiveAnEmptyListAndTheRequestSaysWhetherIsolationIsNeeded) {
    ManagerRoots roots;
    EXPECT_TRUE(roots.discover().isEmpty());
    ManagerRoots::addPackage(roots.bundled(), QStringLiteral("com.orvik.json-tools"));
    ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
    roots.discover();
    roots.enable(QStringLiteral("com.orvik.json-tools"));
    roots.enable(QStringLiteral("com.example.a"));
    // Discovering the two disabled plugins ran nothing, and each enabling ran its own plugin once.
    // Run 0 is therefore the built-in one and run 1 the user's.
    ASSERT_EQ(roots.runner->runCount(), 2u);
    EXPECT_FALSE(roots.runner->waitForRun(0)->request.requiresIsolation);
    EXPECT_TRUE(roots.runner->waitForRun(1)->request.requiresIsolation);
    // A registration run names nothing and may use nothing.
    const PluginRequest& request = roots.runner->waitForRun(1)->request;
    EXPECT_EQ(request.source, ManagerRoots::sourceOf(QStringLiteral("com.example.a")));
    EXPECT_FALSE(request.command || request.job || request.databaseAvailable || request.eventsAvailable ||
                 request.storageAvailable);
    EXPECT_EQ(request.context, PluginContext());
}

TEST(PluginManagerDiscovery, EntryAndPackageLimits) {
    struct Row {
        const char* name;
        int plainFiles;
        int packages;
        bool passes;
    };
    // The first pair tests entries in a single root, where 255 files and one package make 256. The
    // second pair tests packages alone.
    const Row rows[] = {
        {"256 entries in one root", 255, 1, true},
        {"257 entries in one root", 256, 1, false},
        {"64 packages", 0, 64, true},
        {"a 65th package", 0, 65, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagerRoots roots;
        for (int i = 0; i < row.plainFiles; ++i)
            writeFile(roots.user() + QStringLiteral("/file%1").arg(i), "x");
        writeFile(roots.user() + QStringLiteral("/.hidden"), "not counted");
        // With plain files present, packages go to the user root so that they count beside them.
        // Otherwise they alternate: 64 packages are 32 in each root and 65 are 33 and 32, which
        // shows that the limit covers both roots together.
        for (int i = 0; i < row.packages; ++i)
            ManagerRoots::addPackage(i % 2 || row.plainFiles ? roots.user() : roots.bundled(),
                                     QStringLiteral("com.example.p%1").arg(i));
        const QString failure = failureOf(roots.manager->discover());
        EXPECT_EQ(failure, row.passes ? QStringLiteral("(no failure)")
                                      : QStringLiteral("Plugin discovery reached its directory/package limit."));
        // Past a limit nothing is listed at all, not the packages found before it was reached.
        EXPECT_EQ(finishedResult(roots.manager->installed()).size(), row.passes ? row.packages : 0);
    }
}

TEST(PluginManagerDiscovery, AnUnreadablePackageIsARowThatCannotBeEnabled) {
    ManagerRoots roots;
    const QString path = roots.user() + QStringLiteral("/broken.orvik-plugin");
    // The manifest has an id and nothing else, and there is no script beside it.
    writeFile(path + QStringLiteral("/manifest.json"), R"({"id":"com.example.broken"})");
    ManagerRoots::addPackage(roots.user(), QStringLiteral("com.example.a"));
    const QList<InstalledPlugin> list = roots.discover();
    ASSERT_EQ(list.size(), 2);
    // The row is found by the package's path, not by the id in its manifest, as a manifest that
    // was refused cannot vouch for one.
    const std::optional<InstalledPlugin> row = ManagerRoots::row(list, path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, QStringLiteral("broken.orvik-plugin"));
    EXPECT_FALSE(row->executionAllowed);
    EXPECT_FALSE(row->enabled);
    ASSERT_TRUE(row->error);
    EXPECT_FALSE(row->error->isEmpty());
    // The package is shown so the user can see its error, but it is not known as a plugin under
    // that path, hence this sentence and not the one about eligibility.
    EXPECT_EQ(failureOf(roots.manager->setEnabled(path, true, true)), QStringLiteral("Plugin is not installed."));
    // Sorted by name.
    EXPECT_EQ(list[0].name, QStringLiteral("broken.orvik-plugin"));
}

TEST(PluginManagerDiscovery, AnEditedPackageComesBackDisabledAndAFailingRegistrationKeepsItsError) {
    ManagerRoots roots;
    const QString id = QStringLiteral("com.example.a");
    const QString package = ManagerRoots::addPackage(roots.user(), id);
    roots.discover();
    roots.enable(id);
    // An unchanged package keeps its approval across discoveries, which is the case the edit below
    // has to differ from.
    EXPECT_TRUE(ManagerRoots::row(roots.discover(), id)->enabled);

    // An empty reply has no command list, so registering the plugin fails during the next
    // discovery.
    roots.runner->script = [](const PluginRequest&) -> std::optional<PluginReply> { return PluginReply(); };
    const QList<InstalledPlugin> failing = roots.discover();
    // The approval is bound to the package's bytes. A failed registration adds an error but does
    // not disable the plugin.
    EXPECT_TRUE(ManagerRoots::row(failing, id)->enabled);
    EXPECT_EQ(ManagerRoots::row(failing, id)->error, QStringLiteral("Invalid plugin command list."));

    writeFile(package + QStringLiteral("/main.js"), "// edited\n");
    const std::optional<InstalledPlugin> edited = ManagerRoots::row(roots.discover(), id);
    EXPECT_FALSE(edited->enabled);
    // The script still gives the failing reply, so the missing error shows that the edited, now
    // disabled plugin was not run.
    EXPECT_EQ(edited->error, std::nullopt);
}

// MARK: - Installation and enablement

TEST(PluginManagerInstallation, Table) {
    const QString id = QStringLiteral("com.example.new");
    const QString reviewFirst = QStringLiteral("Review and approve this package first.");
    struct Row {
        const char* name;
        // Prepares the roots and returns the review to install and whether to approve it.
        std::function<std::pair<QUuid, bool>(ManagerRoots&, const QString& picked)> setUp;
        QString expected; // empty: installed
    };
    // Returns just the id, which is what install() takes; the reviewed package itself stays with
    // the manager.
    const auto review = [](ManagerRoots& r, const QString& folder) {
        return finishedResult(r.manager->reviewInstallation(folder)).id;
    };
    const Row rows[] = {
        {"approved review", [&](ManagerRoots& r, const QString& p) { return std::pair{review(r, p), true}; }, {}},
        {"a second review drops the first", [&](ManagerRoots& r, const QString& p) {
             // Keeps the first id while a second package is reviewed. One review is held at a
             // time, so installing the first now fails as if it had never been reviewed.
             const QUuid first = review(r, p);
             review(r, ManagerRoots::addPackage(r.folder.path() + QStringLiteral("/other"), QStringLiteral("com.example.other")));
             return std::pair{first, true};
         }, reviewFirst},
        {"not approved keeps the draft", [&](ManagerRoots& r, const QString& p) {
             const QUuid first = review(r, p);
             // A refusal for lack of approval must not use up the review: the same id is installed
             // successfully afterwards.
             EXPECT_EQ(failureOf(r.manager->install(first, false)), reviewFirst);
             return std::pair{first, true};
         }, {}},
        {"reserved id", [&](ManagerRoots& r, const QString&) {
             return std::pair{review(r, ManagerRoots::addPackage(r.folder.path() + QStringLiteral("/pick2"), QStringLiteral("com.orvik.notes-app"))), true};
         }, QStringLiteral("A plugin with this identifier is already known or reserved.")},
        {"known id under another folder name", [&](ManagerRoots& r, const QString& p) {
             // The folder name differs from the one an installation would use, so the clash has to
             // be found by the id and not by an existing path.
             ManagerRoots::addPackage(r.bundled(), id, {}, {}, QStringLiteral("elsewhere.orvik-plugin"));
             r.discover();
             return std::pair{review(r, p), true};
         }, QStringLiteral("A plugin with this identifier is already known or reserved.")},
        {"existing destination", [&](ManagerRoots& r, const QString& p) {
             // No discovery follows, so the id is not known yet and the refusal comes from the
             // folder already in the way, even though it is empty.
             QDir().mkpath(r.user() + u'/' + id + QStringLiteral(".orvik-plugin"));
             return std::pair{review(r, p), true};
         }, QStringLiteral("A package with this ID is already installed. Existing files are never replaced.")},
        {"linked user root", [&](ManagerRoots& r, const QString& p) {
             const QString real = r.folder.path() + QStringLiteral("/real");
             QDir().mkpath(real);
             // The link itself becomes the user root, so this must run before anything creates
             // that folder.
             EXPECT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(r.user()).constData()), 0);
             return std::pair{review(r, p), true};
         }, QStringLiteral("Plugin install directory cannot contain symbolic links.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManagerRoots roots;
        const QString picked = ManagerRoots::addPackage(roots.folder.path() + QStringLiteral("/picked"), id);
        const auto [uuid, approved] = row.setUp(roots, picked);
        const QFuture<QList<InstalledPlugin>> installing = roots.manager->install(uuid, approved);
        if (!row.expected.isEmpty()) {
            EXPECT_EQ(failureOf(installing), row.expected);
            continue;
        }
        const std::optional<InstalledPlugin> installed = ManagerRoots::row(finishedResult(installing), id);
        ASSERT_TRUE(installed);
        // Approving a review allows the copy, not the execution. The plugin still has to be
        // enabled as a separate step.
        EXPECT_FALSE(installed->enabled);
        const QString destination = roots.user() + u'/' + id + QStringLiteral(".orvik-plugin");
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Compared with the manifest after a round through PluginManifest, which is the form the
        // installation writes, and not with the bytes that were picked.
        EXPECT_EQ(readAll(destination + QStringLiteral("/manifest.json")),
                  PluginManifest::fromJson(ManagerRoots::manifest(id, id, {})).toJson());
        // Nothing staged is left behind.
        EXPECT_EQ(QDir(roots.user()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
    }
}

TEST(PluginManagerInstallation, AnEntryInASubfolderAndReviewRefusals) {
    ManagerRoots roots;
    const QString id = QStringLiteral("com.example.deep");
    const QString picked = roots.folder.path() + QStringLiteral("/picked/deep.orvik-plugin");
    // The entry script lies two folders down, so installing has to create "lib/src" before it can
    // write the file.
    writeFile(picked + QStringLiteral("/manifest.json"), ManagerRoots::manifest(id, id, {}, QStringLiteral("lib/src/main.js")));
    writeFile(picked + QStringLiteral("/lib/src/main.js"), "// deep\n");
    const QUuid review = finishedResult(roots.manager->reviewInstallation(picked)).id;
    finishedResult(roots.manager->install(review, true));
    EXPECT_EQ(readAll(roots.user() + u'/' + id + QStringLiteral(".orvik-plugin/lib/src/main.js")), "// deep\n");

    const QString choose = QStringLiteral("Choose a .orvik-plugin folder, not a link.");
    // This folder merely contains the package and lacks the suffix. The link below has the right
    // suffix and a valid target, and is refused for being a link.
    EXPECT_EQ(failureOf(roots.manager->reviewInstallation(roots.folder.path() + QStringLiteral("/picked"))), choose);
    const QString link = roots.folder.path() + QStringLiteral("/link.orvik-plugin");
    ASSERT_EQ(::symlink(QFile::encodeName(picked).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(failureOf(roots.manager->reviewInstallation(link)), choose);
}

TEST(PluginManagerEnablement, ConsentEligibilityAndAFailingRegistration) {
    ManagerRoots roots;
    const QString id = QStringLiteral("com.example.a");
    ManagerRoots::addPackage(roots.user(), id);
    roots.discover();
    EXPECT_EQ(failureOf(roots.manager->setEnabled(id, true, false)),
              QStringLiteral("Approve the plugin's requested permissions before enabling it."));
    EXPECT_EQ(failureOf(roots.manager->setEnabled(QStringLiteral("com.example.none"), true, true)),
              QStringLiteral("Plugin is not installed."));
    // Neither refusal announced a change: the generation is still the one from the discovery.
    EXPECT_EQ(roots.manager->generation(), 1);

    // A script that returns nothing leaves the run open, so that the test can end it with a
    // failure of its own.
    roots.runner->script = [](const PluginRequest&) -> std::optional<PluginReply> { return std::nullopt; };
    const QFuture<QList<InstalledPlugin>> enabling = roots.manager->setEnabled(id, true, true);
    // Nothing was enabled before and the refused calls ran nothing, so the registration is run 0.
    roots.runner->waitForRun(0)->fail(QStringLiteral("Plugin execution timed out."));
    EXPECT_EQ(failureOf(enabling), QStringLiteral("Plugin execution timed out."));
    const std::optional<InstalledPlugin> row = ManagerRoots::row(finishedResult(roots.manager->installed()), id);
    // The approval is stored before the plugin is run. The future reports the failure, but the
    // plugin stays enabled in the list and on disk, with the error on its row.
    EXPECT_TRUE(row->enabled);
    EXPECT_EQ(row->error, QStringLiteral("Plugin execution timed out."));
    EXPECT_TRUE(PluginApproval::fromJson(JsonReader::parse(readAll(roots.state())).objectMember(id)).enabled);
    // Both notifications of the enablement were sent.
    EXPECT_EQ(roots.manager->generation(), 2);
}

TEST(PluginManagerHistory, TheHistoryStoreLivesBesideTheApprovals) {
    ManagerRoots roots;
    const std::shared_ptr<PluginHistoryDatabase> store = roots.core().historyStore;
    ASSERT_TRUE(store);
    // canonicalPath() is taken of the temporary folder because it gives an empty string for a path
    // that does not exist, and the history folder does not exist yet. It also resolves links in
    // the temporary path.
    EXPECT_EQ(store->root(), QDir(roots.folder.path()).canonicalPath() + QStringLiteral("/app/PluginHistory"));
    EXPECT_EQ(store->capacity(), 1000);
    EXPECT_FALSE(QFileInfo::exists(store->root())) << "building the manager touches no file";

    // A manager built without any configuration has no place to keep a history, so its store is
    // null and code using it has to allow for that.
    PluginManager bare;
    EXPECT_EQ(PluginManagerTestAccess::core(bare).historyStore, nullptr);
}
