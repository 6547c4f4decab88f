/*
 * Tests the two roads of an import, one where the plugin parses a small file and one where the
 * application stages a CSV file itself. A preparation leaves a draft and a lease under the
 * preview's id, plus a staging folder on the native road, and a commit or discard uses them up.
 * The fixture scripts the plugin's answers and gives each test its own database, snapshot store
 * and staging root, so tests can count what is left behind. Several tests bump the manager's
 * revision at a chosen moment to see whether the work stops or its result stands. Core state is
 * mostly reached through onManager.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.importer");
const QString lines = QStringLiteral("lines"); // parsed by the plugin
const QString csv = QStringLiteral("csv");     // staged by the application
const QString expired = QStringLiteral("Import preview expired. Choose the file again.");
const QString closed = QStringLiteral("The database session is closed or replaced.");
const QString revoked = QStringLiteral("Plugin access was revoked.");
const QString badMapping = QStringLiteral("Map at least one source column to distinct destination columns.");
const QStringList importPermissions{QStringLiteral("file.readSelected"), QStringLiteral("database.write")};

// Values are a type name plus bytes, so integer(2) holds "integer" and the digit "2" rather than a
// binary number.
PluginSQLValue integer(int value) { return {QStringLiteral("integer"), QByteArray::number(value)}; }
PluginSQLValue text(const QByteArray& value) { return {QStringLiteral("text"), value}; }

// An importer's answer: `count` rows of (n, "row n").
PluginQueryResult parsedRows(int count) {
    PluginQueryResult result;
    result.columns = {QStringLiteral("n"), QStringLiteral("line")};
    // Counts from 1, so parsedRows(3) gives (1, "row 1") to (3, "row 3"). A count of zero leaves
    // the columns without rows.
    for (int index = 1; index <= count; ++index)
        result.rows.append({integer(index), text("row " + QByteArray::number(index))});
    return result;
}

// An enabled plugin with a plugin importer and a native CSV importer, a real database with writes
// on, a snapshot store and a staging root of the test's own.
struct Imports : ManagerRoots {
    // The order of these members matters, because they are initialised from top to bottom: path
    // needs databases, database needs path, and the two stores need work. Destruction runs the
    // other way, so the folders outlast what uses them.
    TemporaryDatabases databases;
    // The second table is named q"t and has a column a"b, for the test of quoting.
    QString path = databases.create(QStringLiteral("main.sqlite"),
                                    "CREATE TABLE t(id INTEGER, name TEXT, note TEXT);"
                                    "CREATE TABLE \"q\"\"t\"(\"a\"\"b\" TEXT, c TEXT);");
    std::shared_ptr<PluginDatabase> database = std::make_shared<PluginDatabase>(path);
    QTemporaryDir work;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(work.filePath(QStringLiteral("snapshots")));
    std::shared_ptr<PluginStreaming> streaming =
        std::make_shared<PluginStreaming>(work.filePath(QStringLiteral("staging")));
    // The answer to an importer run; none: the run is held.
    std::function<std::optional<PluginReply>(const PluginRequest&)> answer = [](const PluginRequest&) {
        // The default answer ignores the file's text. Rows therefore read "row 1" and so on,
        // whatever the input held.
        PluginReply reply;
        reply.imported = parsedRows(3);
        return std::optional<PluginReply>(reply);
    };

    Imports() {
        // The script looks up answer at each importer run, so a test may replace it after the
        // fixture is built. Requests without an importer are taken as registrations.
        runner->script = [this](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.importer)
                return answer(request);
            PluginReply registration = commandsReply();
            // Only this plugin registers importers. Other packages a test adds are enabled with
            // none, which the listing test relies on.
            if (request.source == sourceOf(plugin))
                registration.importers = QList<PluginImporter>{{lines, QStringLiteral("Lines"), std::nullopt},
                                                               {csv, QStringLiteral("CSV"), QStringLiteral("csv")}};
            return registration;
        };
        addPackage(user(), plugin, importPermissions);
        discover();
        enable(plugin);
        finishedResult(database->prepare());
        // Commits need this policy on; one test turns it off again to see the refusal.
        database->writePolicy()->update(true);
        // Puts the fixture's own staging store into the core, so that native imports stage under
        // work and stagings() can count their folders.
        onManager([&] { core().streaming = streaming; });
    }

    // A second call with the same name writes to the same path again, so a test that needs two
    // inputs at once must name them.
    QString file(const QByteArray& bytes, const QString& name = QStringLiteral("input.txt")) {
        const QString at = work.filePath(name);
        writeFile(at, bytes);
        return at;
    }
    // A CSV file with a header and `rows` rows of (n, "name n").
    QString csvFile(int rows) {
        QByteArray bytes = "id,name\n";
        for (int index = 1; index <= rows; ++index)
            bytes += QByteArray::number(index) + ",name " + QByteArray::number(index) + '\n';
        return file(bytes, QStringLiteral("input.csv"));
    }

    QFuture<PluginImportPreview> prepare(const QString& importer = lines, const QString& table = QStringLiteral("t"),
                                         std::function<void(std::int64_t)> progress = {}) {
        // The 25 CSV rows are more than the 20 a preview shows, so the sample and the total can be
        // told apart.
        const QString input = importer == csv ? csvFile(25) : file("a\nb\nc\n");
        return manager->prepareImport(plugin, importer, input, table, database, std::move(progress));
    }
    // The mapping has one entry for each source column, in source order, with no value for a
    // column to leave out.
    QFuture<std::int64_t> commit(const PluginImportPreview& preview,
                                 QList<std::optional<QString>> mapping = {QStringLiteral("id"), QStringLiteral("name")},
                                 bool approved = true) {
        return manager->commitImport(preview.id, std::move(mapping), approved, snapshots);
    }

    std::int64_t count(const char* sql = "SELECT count(*) FROM t") const {
        // Opens a connection of its own on each call, so it sees only rows that have been
        // committed.
        SQLiteStatement statement = SQLiteConnection::open(path, {})->prepare(QByteArray(sql));
        statement.step();
        return statement.value(0).integerValue();
    }
    QList<PluginHistoryEntry> history() { return core().historyStore->page(std::nullopt, std::nullopt, 10); }
    QList<Snapshot> listedSnapshots() { return finishedResult(snapshots->history(path)); }
    // No preview or lease is kept.
    bool nothingKept() {
        return onManager([&] { return core().importDrafts.empty() && core().importLeases.empty(); });
    }
    // Nor any staging (a committed spool may still be held by the database host a moment longer).
    bool nothingPending() { return nothingKept() && stagings().isEmpty(); }
    QStringList stagings() const {
        // Hidden folders are included, since QDir leaves them out by default and a leftover with
        // such a name would go unnoticed.
        return QDir(streaming->root()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Bumps the revision right after the first return of the awaited `step`.
    void bumpAfter(const QString& step) {
        onManager([&] {
            // The exchange is reached only when the name matches, so other steps do not use up the
            // single bump. Later returns of the same step find done set and change nothing.
            core().afterAwait = [this, step, done = false](QStringView resumed) mutable {
                if (resumed == step && !std::exchange(done, true))
                    core().bump();
            };
        });
    }
};

} // namespace

TEST(PluginImports, ImportersOfUsablePluginsAreListedAndAPluginWhoseCommandFailedStillImports) {
    Imports imports;
    for (const char* id : {"com.example.failed", "com.example.ran", "com.example.none"}) {
        ManagerRoots::addPackage(imports.user(), QString::fromUtf8(id), importPermissions);
        // Each package is new to the manager, so it has to be discovered before it can be enabled.
        imports.discover();
        imports.enable(QString::fromUtf8(id));
    }
    // The errors are written straight into the entries, which puts the plugins in these states
    // without making a run fail.
    imports.onManager([&] {
        imports.core().entries.at(QStringLiteral("com.example.failed")).registrationError = QStringLiteral("Broken.");
        imports.core().entries.at(QStringLiteral("com.example.ran")).lastRunError =
            QStringLiteral("This plugin is already running.");
    });
    const QMap<QString, QList<PluginImporter>> listed = finishedResult(imports.manager->importers());
    // Either kind of error removes a plugin from the listing, while one without importers stays
    // with an empty list. The keys of a QMap come sorted, so the order is fixed.
    EXPECT_EQ(listed.keys(), (QStringList{QStringLiteral("com.example.importer"), QStringLiteral("com.example.none")}));
    EXPECT_EQ(listed.value(plugin).size(), 2);
    EXPECT_EQ(listed.value(plugin).at(1).nativeFormat, QStringLiteral("csv"));
    EXPECT_TRUE(listed.value(QStringLiteral("com.example.none")).isEmpty());

    // The plugin whose last command failed is not listed, but still imports.
    imports.onManager([&] { imports.core().entries.at(plugin).lastRunError = QStringLiteral("Failed."); });
    EXPECT_EQ(finishedResult(imports.prepare()).data.rows.size(), 3);
}

TEST(PluginImports, APluginImporterCommitsItsRowsAsOneRecordedImport) {
    Imports imports;
    // Subscribed before the import, so that the commit's event is there to be taken afterwards.
    const std::unique_ptr<PluginAutomationSubscription> events = imports.manager->automationEvents();
    const PluginImportPreview preview = finishedResult(imports.prepare());
    // The preview is the latest run, hence the last index.
    const PluginRequest& run = imports.runner->waitForRun(imports.runner->runCount() - 1)->request;
    EXPECT_EQ(run.importer, lines);
    EXPECT_EQ(run.importText, QStringLiteral("a\nb\nc\n"));
    // The plugin gets only the file's text. The rows are written later by the host, not by the
    // plugin.
    EXPECT_FALSE(run.databaseAvailable);
    EXPECT_EQ(preview.target.table, QStringLiteral("t"));
    EXPECT_EQ(preview.target.columns, (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")}));
    EXPECT_EQ(preview.data, parsedRows(3));
    // No total is given on this road: the preview already holds every row the plugin returned.
    EXPECT_EQ(preview.totalRows, std::nullopt);

    // A missing approval does not use up the preview, for the next commit works with the same one.
    // Other refusals do use it up.
    EXPECT_EQ(failureOf(imports.commit(preview, {QStringLiteral("id"), QStringLiteral("name")}, false)),
              QStringLiteral("Confirm the import before saving rows."));
    // The destinations in another order than the table's: each source keeps its own column.
    EXPECT_EQ(finishedResult(imports.commit(preview, {QStringLiteral("note"), QStringLiteral("id")})), 3);
    // Source row 2 is (2, "row 2"). Mapped to note and id, its number lands in note and its text
    // in id, which SQLite accepts although id is declared INTEGER. The cast lets note be compared
    // as text.
    EXPECT_EQ(imports.count("SELECT count(*) FROM t WHERE CAST(note AS TEXT) = '2' AND id = 'row 2'"), 1);
    EXPECT_EQ(imports.count(), 3);
    // Imports parsed by the plugin take no snapshot, unlike the native ones.
    EXPECT_TRUE(imports.listedSnapshots().isEmpty());
    const QList<PluginHistoryEntry> history = imports.history();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.front().operation, QStringLiteral("Import: t"));
    EXPECT_EQ(history.front().outcome, QStringLiteral("committed"));
    EXPECT_FALSE(history.front().snapshot.has_value());
    const std::optional<PluginAutomationEvent> event = events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->trigger, PluginAutomationTrigger::imported);
    EXPECT_EQ(event->matching, QStringLiteral("t"));
    EXPECT_TRUE(imports.nothingPending());
    EXPECT_EQ(failureOf(imports.commit(preview)), expired);
}

TEST(PluginImports, ANativeCsvImportPreviewsItsFirstRowsAndCommitsEveryRowBehindASnapshot) {
    Imports imports;
    // Atomic because the progress callback runs on the staging's thread while the test reads the
    // value on its own.
    std::atomic<std::int64_t> staged = 0;
    const PluginImportPreview preview =
        finishedResult(imports.prepare(csv, QStringLiteral("t"), [&](std::int64_t rows) { staged = rows; }));
    EXPECT_EQ(staged, 25);
    EXPECT_EQ(imports.runner->runCount(), 1u); // only the registration: the plugin never ran
    EXPECT_EQ(preview.data.columns, (QStringList{QStringLiteral("id"), QStringLiteral("name")}));
    // The preview stops at 20 rows although 25 are staged; the total tells the user how many will
    // be written.
    EXPECT_EQ(preview.data.rows.size(), 20);
    EXPECT_EQ(preview.totalRows, 25);
    EXPECT_EQ(preview.nativeFormat, QStringLiteral("csv"));
    // The staged rows wait in their folder until the preview is committed or dropped, because the
    // commit reads them from there.
    EXPECT_EQ(imports.stagings().size(), 1);
    EXPECT_TRUE(imports.onManager([&] { return imports.core().importLeases.size() == 1 && imports.core().importDrafts.size() == 1; }));

    // Writes all 25 staged rows, not just the 20 that were shown.
    EXPECT_EQ(finishedResult(imports.commit(preview)), 25);
    EXPECT_EQ(imports.count(), 25);
    const QList<Snapshot> snapshots = imports.listedSnapshots();
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots.front().label, QStringLiteral("Before streaming import"));
    const QList<PluginHistoryEntry> history = imports.history();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.front().operation, QStringLiteral("Streaming import: t"));
    EXPECT_EQ(history.front().changedRows, 25);
    ASSERT_TRUE(history.front().snapshot);
    // The history entry points to the very snapshot taken before the rows were written.
    EXPECT_EQ(history.front().snapshot->id, snapshots.front().id);
    EXPECT_TRUE(imports.nothingKept());
}

TEST(PluginImports, ANativeImportOfAHeaderAloneWritesNothingButIsStillAnnounced) {
    Imports imports;
    const std::unique_ptr<PluginAutomationSubscription> events = imports.manager->automationEvents();
    // Calls the manager directly, since the prepare helper would write a CSV file with 25 rows.
    const PluginImportPreview preview = finishedResult(
        imports.manager->prepareImport(plugin, csv, imports.file("id,name\n", QStringLiteral("empty.csv")),
                                       QStringLiteral("t"), imports.database));
    // Zero is a counted total here, different from the missing total of an import parsed by the
    // plugin.
    EXPECT_EQ(preview.totalRows, 0);
    EXPECT_TRUE(preview.data.rows.isEmpty());
    EXPECT_EQ(finishedResult(imports.commit(preview)), 0);
    // With no rows to write, neither a snapshot nor a history entry is made, yet the event below
    // is still sent.
    EXPECT_TRUE(imports.listedSnapshots().isEmpty());
    EXPECT_TRUE(imports.history().isEmpty());
    const std::optional<PluginAutomationEvent> event = events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->trigger, PluginAutomationTrigger::imported);
    EXPECT_TRUE(imports.nothingKept());
}

TEST(PluginImports, ARefusedPreparationKeepsNothing) {
    const struct {
        const char* name;
        std::function<QFuture<PluginImportPreview>(Imports&)> prepare;
        // An empty text means that some failure is expected but its wording is left open, as for
        // the missing tables.
        QString expected;
    } cases[] = {
        {"unknown importer",
         [](Imports& i) { return i.manager->prepareImport(plugin, QStringLiteral("other"), i.file("a"), QStringLiteral("t"), i.database); },
         QStringLiteral("Importer unavailable or missing permission.")},
        {"no database.write in the manifest",
         [](Imports& i) {
             // Takes the permission away after registration, so the refusal shows that preparing
             // checks the manifest again.
             i.onManager([&] { i.core().entries.at(plugin).package.manifest.permissions = {QStringLiteral("file.readSelected")}; });
             return i.prepare(csv);
         },
         QStringLiteral("Importer unavailable or missing permission.")},
        {"no rows",
         [](Imports& i) {
             i.answer = [](const PluginRequest&) { return std::optional<PluginReply>(PluginReply()); };
             return i.prepare();
         },
         QStringLiteral("Importer returned no rows.")},
        {"21 rows",
         [](Imports& i) {
             i.answer = [](const PluginRequest&) {
                 PluginReply reply;
                 // One row more than the limit of 20.
                 reply.imported = parsedRows(21);
                 return std::optional<PluginReply>(reply);
             };
             return i.prepare();
         },
         QStringLiteral("Imports require 1–20 complete rows, 1–8 unique columns and at most 32 KiB of parsed data.")},
        {"a file over 32 KiB",
         [](Imports& i) {
             // 32 KiB is 32 × 1024 = 32,768 bytes, so this file is one byte too long.
             return i.manager->prepareImport(plugin, lines, i.file(QByteArray(32769, 'a')), QStringLiteral("t"), i.database);
         },
         QStringLiteral("Importer input must be a regular file at most 32 KiB.")},
        {"a missing table, plugin road", [](Imports& i) { return i.prepare(lines, QStringLiteral("missing")); }, {}},
        {"a missing table, native road", [](Imports& i) { return i.prepare(csv, QStringLiteral("missing")); }, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh fixture for each case, because some cases change the script's answer or the
        // core's entries.
        Imports imports;
        const QString failure = failureOf(test.prepare(imports));
        if (test.expected.isEmpty())
            EXPECT_NE(failure, QStringLiteral("(no failure)"));
        else
            EXPECT_EQ(failure, test.expected);
        // Covers the staging folders too, so a native preparation that fails must also remove what
        // it staged.
        EXPECT_TRUE(imports.nothingPending());
    }
}

TEST(PluginImports, ARefusedCommitSpendsThePreviewAndWritesNothing) {
    // A null pointer in the list stands for a source column that is not mapped.
    const auto mapping = [](std::initializer_list<const char*> names) {
        QList<std::optional<QString>> list;
        for (const char* name : names)
            list.append(name ? std::optional<QString>(QString::fromUtf8(name)) : std::nullopt);
        return list;
    };
    // The preview has two source columns, so a mapping must have exactly two entries; a third is
    // refused even when it maps nothing. "ID" does not match the column id, so names are compared
    // by case although SQLite itself ignores it.
    const struct {
        const char* name;
        QList<std::optional<QString>> mapping;
        std::function<void(Imports&)> between; // after the preview, before the commit
        QString expected;
    } cases[] = {
        {"one element fewer than the columns", mapping({"id"}), {}, badMapping},
        {"one element more", mapping({"id", "name", nullptr}), {}, badMapping},
        {"nothing mapped", mapping({nullptr, nullptr}), {}, badMapping},
        {"one destination twice", mapping({"id", "id"}), {}, badMapping},
        {"a destination in another case", mapping({"ID", nullptr}), {}, badMapping},
        {"a column the table lacks", mapping({"id", "other"}), {}, badMapping},
        {"writes locked", mapping({"id", "name"}),
         [](Imports& i) { i.database->writePolicy()->update(false); }, QStringLiteral("Unlock Orvik to make changes.")},
        {"the revision moved on without a revocation", mapping({"id", "name"}),
         [](Imports& i) { i.onManager([&] { ++i.core().generation; }); }, QStringLiteral("Importer was disabled or changed.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Imports imports;
        const PluginImportPreview preview = finishedResult(imports.prepare());
        // The last case raises generation directly. Unlike bump(), that leaves the lease active,
        // so the commit has to notice the changed revision by itself.
        if (test.between)
            test.between(imports);
        EXPECT_EQ(failureOf(imports.commit(preview, test.mapping)), test.expected);
        EXPECT_EQ(imports.count(), 0);
        EXPECT_TRUE(imports.nothingPending());
        // The mapping is valid this time, so the failure shows that the first refusal used up the
        // preview. The user has to choose the file again.
        EXPECT_EQ(failureOf(imports.commit(preview)), expired);
    }
}

TEST(PluginImports, NamesHoldingDoubleQuotesAreQuotedInTheStatement) {
    Imports imports;
    const PluginImportPreview preview = finishedResult(imports.prepare(lines, QStringLiteral("q\"t")));
    EXPECT_EQ(preview.target.columns, (QStringList{QStringLiteral("a\"b"), QStringLiteral("c")}));
    // The first source column is left out and "line" goes to a"b, so c stays NULL in all three
    // rows.
    EXPECT_EQ(finishedResult(imports.commit(preview, {std::nullopt, QStringLiteral("a\"b")})), 3);
    EXPECT_EQ(imports.count("SELECT count(*) FROM \"q\"\"t\" WHERE \"a\"\"b\" LIKE 'row %' AND c IS NULL"), 3);
    EXPECT_EQ(imports.history().front().operation, QStringLiteral("Import: q\"t"));
}

TEST(PluginImports, ANewerPreviewOfThePluginExpiresTheEarlierAndADiscardRevokesIt) {
    Imports imports;
    const PluginImportPreview first = finishedResult(imports.prepare());
    // Fetched before the second preparation, which drops the first preview's entry. The shared
    // pointer keeps the lease readable after that.
    const std::shared_ptr<PluginReadLifetime> lease = imports.onManager([&] { return imports.core().importLeases.at(first.id); });
    // Uses the other importer on purpose: a newer preview replaces the earlier one for the whole
    // plugin, not just for the same importer.
    const PluginImportPreview second = finishedResult(imports.prepare(csv));
    EXPECT_FALSE(lease->isActive());
    EXPECT_EQ(failureOf(imports.commit(first)), expired);

    finishedResult(imports.manager->discardImport(QUuid::createUuid())); // unknown: nothing happens
    EXPECT_EQ(imports.stagings().size(), 1);
    finishedResult(imports.manager->discardImport(second.id));
    EXPECT_TRUE(imports.nothingPending());
    EXPECT_EQ(failureOf(imports.commit(second)), expired);
    EXPECT_EQ(imports.count(), 0);
}

TEST(PluginImports, ABumpDuringNativeStagingLeavesNoPreviewAndNoStagingFolder) {
    Imports imports;
    std::atomic<bool> bumped = false;
    const QFuture<PluginImportPreview> preparing = imports.prepare(csv, QStringLiteral("t"), [&](std::int64_t) {
        // On the staging's thread while the manager waits for it.
        if (!bumped.exchange(true))
            finishedResult(imports.core().call([&] { imports.core().bump(); }));
    });
    const QString failure = failureOf(preparing);
    // Either of the two refusals is accepted; the test fixes only that the preparation fails with
    // one of them.
    EXPECT_TRUE(failure == closed || failure == revoked) << failure.toStdString();
    EXPECT_TRUE(bumped);
    EXPECT_TRUE(imports.nothingPending());
}

// The lease stays reachable while the host writes: a revocation in the middle of the rows stops
// the write before it commits.
TEST(PluginImports, ABumpWhileTheHostWritesTheRowsCommitsNone) {
    Imports imports;
    QByteArray bytes = "id,name\n";
    for (int index = 1; index <= 1001; ++index) // a progress report comes after the 1,000th row
        bytes += QByteArray::number(index) + ",n\n";
    const QString input = imports.file(bytes, QStringLiteral("rows.csv"));
    const PluginImportPreview preview =
        finishedResult(imports.manager->prepareImport(plugin, csv, input, QStringLiteral("t"), imports.database));
    // Holds the lease itself, so its state can still be read once the manager has dropped it.
    const auto lease = imports.onManager([&] { return imports.core().importLeases.at(preview.id); });
    std::atomic<bool> bumped = false;
    const QFuture<std::int64_t> committing = imports.manager->commitImport(
        preview.id, {QStringLiteral("id"), QStringLiteral("name")}, true, imports.snapshots, [&](std::int64_t) {
            if (!bumped.exchange(true))
                finishedResult(imports.core().call([&] { imports.core().bump(); }));
        });
    EXPECT_EQ(failureOf(committing), closed);
    EXPECT_TRUE(bumped);
    EXPECT_FALSE(lease->isActive());
    // The bump comes when rows have already been written, so an empty table shows that they were
    // rolled back together.
    EXPECT_EQ(imports.count(), 0);
    EXPECT_TRUE(imports.nothingKept());
    ASSERT_EQ(imports.history().size(), 1);
    // The attempt is recorded although nothing was saved, with an outcome that says so.
    EXPECT_EQ(imports.history().front().outcome, QStringLiteral("notCommitted"));
}

TEST(PluginImports, ABumpAtEachAwaitStopsAPreparationButNotAWrittenCommit) {
    const struct {
        const char* step;
        QString importer;
        bool commit; // the bump races the commit rather than the preparation
        // Receives an empty text for a cancelled preparation and the failure's text otherwise. The
        // commit cases leave it unset and do not call it.
        std::function<bool(const QString&)> stopped;
    } cases[] = {
        {"run", lines, false, [](const QString& failure) { return failure.isEmpty(); }}, // cancelled
        {"importTarget", lines, false, [](const QString& failure) { return failure.isEmpty(); }},
        {"importTarget", csv, false, [](const QString& failure) { return failure == closed; }},
        {"prepare", csv, false, [](const QString& failure) { return failure == revoked; }},
        {"importRows", lines, true, {}},
        {"importStream", csv, true, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.step) + " " + test.importer.toStdString());
        Imports imports;
        if (!test.commit) {
            imports.bumpAfter(QString::fromUtf8(test.step));
            const QFuture<PluginImportPreview> preparing = imports.prepare(test.importer);
            // Cancellation is asked about first, and an empty text stands for it, so one predicate
            // can judge both ways of stopping.
            EXPECT_TRUE(test.stopped(wasCancelled(preparing) ? QString() : failureOf(preparing)));
        } else {
            const PluginImportPreview preview = finishedResult(imports.prepare(test.importer));
            imports.bumpAfter(QString::fromUtf8(test.step));
            // The host wrote before the bump: the commit reports its rows.
            EXPECT_EQ(finishedResult(imports.commit(preview)), test.importer == csv ? 25 : 3);
        }
        // After a commit only drafts and leases are checked, since the database host may still
        // hold the staged rows. A stopped preparation must have removed its folder as well.
        EXPECT_TRUE(test.commit ? imports.nothingKept() : imports.nothingPending());
        // The hook holds a pointer to the fixture, so it is removed before the fixture is torn
        // down.
        imports.onManager([&] { imports.core().afterAwait = nullptr; });
    }
}
