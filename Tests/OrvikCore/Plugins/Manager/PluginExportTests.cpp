/*
 * Tests the manager's two-step export: a preparation reads rows and leaves a preview with a draft
 * and a lease under its id, and a later save turns that preview into a file. A scripted runner
 * answers for the plugin exporter, whose text is saved as previewed, while exporters with a native
 * format have their rows encoded by the host and saved in full. Each test builds its own Exports
 * fixture. Manager state is read or changed inside onManager, and several tests end by checking
 * that no draft, lease or staging file remains.
 */
#include "OrvikCore/Plugins/Manager/JobPlugins.h"

#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Support/ConfirmedReplace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <utility>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.export");
const QStringList exportPermissions{QStringLiteral("database.read"), QStringLiteral("file.writeSelected")};
// The last field is the native format. Without one, as here, the exporter is run and its text is
// what gets saved; with one, as in the next two, a save writes the rows of the whole table.
const PluginExporter markdown{QStringLiteral("md"), QStringLiteral("Markdown"), QStringLiteral("md"), std::nullopt};
const PluginExporter csv{QStringLiteral("csv"), QStringLiteral("CSV"), QStringLiteral("csv"), QStringLiteral("csv")};
const PluginExporter jsonl{QStringLiteral("jsonl"), QStringLiteral("Typed"), QStringLiteral("jsonl"),
                           QStringLiteral("typed-jsonl")};
// The failure of a save whose id no longer has a draft, whether an earlier save used it up, a
// discard removed it or something newer replaced it.
const QString expired = QStringLiteral("Export preview expired. Generate it again.");

// A file that cannot be opened gives a marker instead of empty bytes, so a missing file is not
// mistaken for an empty one.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

PluginReply textReply(const QString& text) {
    PluginReply reply;
    reply.exportedText = text;
    return reply;
}

// The exporting plugin (a plugin exporter and both native ones), enabled; the database holds
// t (1 row), many (30 rows) and wide (9 columns). Exporter runs are answered by `answer`, which
// by default names the number of rows it was given.
struct Exports : JobPlugins {
    // Destinations live here, apart from the database's folder, which is why leftovers() searches
    // both.
    QTemporaryDir out;

    Exports() {
        // Looks up answer at each run, so a test can swap it after the fixture is built. Clearing
        // it makes an exporter run get no reply from the script.
        runner->script = [this](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.exporter)
                return answer ? answer(request) : std::nullopt;
            // Runs without an exporter get the registration reply stored for their source, or the
            // plain commands reply when none is stored.
            const auto found = registrations.find(request.source);
            return found != registrations.end() ? found->second : commandsReply();
        };
        PluginReply registration;
        registration.exporters = QList<PluginExporter>{markdown, csv, jsonl};
        add(plugin, exportPermissions, registration);
        enableAll();
        answer = [](const PluginRequest& request) -> std::optional<PluginReply> {
            return textReply(QStringLiteral("rows: ") + QString::number(request.exportData->rows.size()) + u'\n');
        };
        // The tables sit just past the limits under test: wide has nine columns where a plugin
        // exporter may have eight, and many counts from 1 to 30 where a preview holds 20 rows.
        makeDatabase(database->databasePath(),
                     "CREATE TABLE wide(a, b, c, d, e, f, g, h, i); INSERT INTO wide VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9);"
                     "CREATE TABLE many(n INTEGER);"
                     "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30)"
                     " INSERT INTO many SELECT n FROM c;");
    }

    // Returns the future itself, so that a test can look for a failure or a cancellation;
    // preview() below waits and expects success.
    QFuture<PluginExportPreview> prepare(const PluginExporter& exporter, const QString& table = QStringLiteral("many")) {
        return manager->prepareExport(plugin, exporter.id, table, database);
    }
    PluginExportPreview preview(const PluginExporter& exporter, const QString& table = QStringLiteral("many")) {
        return finishedResult(prepare(exporter, table));
    }
    // The two approvals are separate. Without approved the save is refused and the preview stays
    // usable; without replaceApproved an existing file is refused and the preview is used up. The
    // replacement approval is made for this one destination.
    QFuture<std::int64_t> save(const QUuid& id, const QString& destination, bool replaceApproved = false,
                               bool approved = true, std::function<void(std::int64_t)> progress = {}) {
        return manager->saveExport(id, destination, approved,
                                   replaceApproved ? confirmedReplace(destination) : PluginExportReplace::never(),
                                   std::move(progress));
    }
    QString destination(const QString& name) const { return out.filePath(name); }
    // Both maps must be empty, since a lease that outlived its draft would be a leak too.
    bool noDrafts() {
        return onManager([&] { return core().exportDrafts.empty() && core().exportLeases.empty(); });
    }
    // Staging files left in the export folder or beside the database.
    QStringList leftovers() const {
        // The staging names begin with a dot, so QDir::Hidden is needed; without it the list would
        // be empty even when files were left behind.
        QStringList found;
        for (const QString& folder : {out.path(), databases.folder()})
            found += QDir(folder).entryList({QStringLiteral(".orvik-plugin-export-*")}, QDir::Files | QDir::Hidden);
        return found;
    }
};

} // namespace

// Listing and exporting follow different rules. A plugin with a registration error or a last run
// error is left out of the list, yet the one with only a run error can still prepare an export. A
// plugin that registers no exporters is listed with an empty list.
TEST(PluginExports, ExportersOfUsablePluginsAreListedAndAPluginWhoseCommandFailedStillExports) {
    Exports plugins;
    const QString bare = QStringLiteral("com.example.bare");
    const QString failed = QStringLiteral("com.example.failed");
    const QString ran = QStringLiteral("com.example.ran");
    const QString off = QStringLiteral("com.example.off");
    PluginReply registration;
    registration.exporters = QList<PluginExporter>{markdown};
    plugins.add(bare, {});
    plugins.add(failed, exportPermissions, registration);
    plugins.add(ran, exportPermissions, registration);
    // This package is only placed in the user root and has no registration reply of its own; the
    // comparison below expects it to be absent from the list.
    ManagerRoots::addPackage(plugins.user(), off, exportPermissions);
    plugins.enableAll();
    // The errors are written straight into the entries after enabling, so both plugins are enabled
    // and differ only in which error they carry.
    plugins.onManager([&] {
        plugins.core().entries.at(failed).registrationError = QStringLiteral("Broken.");
        plugins.core().entries.at(ran).lastRunError = QStringLiteral("This plugin is already running.");
    });

    const QMap<QString, QList<PluginExporter>> listed = finishedResult(plugins.manager->exporters());
    EXPECT_EQ(listed, (QMap<QString, QList<PluginExporter>>{
                          {plugin, {markdown, csv, jsonl}}, {bare, {}}}));
    // The plugin whose command failed is not listed, but still exports.
    const PluginExportPreview preview = finishedResult(plugins.manager->prepareExport(
        ran, markdown.id, QStringLiteral("many"), plugins.database));
    // The table has 30 rows, but the exporter was handed the first 20, and the default answer
    // reports that number.
    EXPECT_EQ(preview.text, QStringLiteral("rows: 20\n"));
}

TEST(PluginExports, APluginExporterIsGivenTheFirstRowsAndItsTextIsSavedAsPreviewed) {
    Exports plugins;
    std::optional<PluginRequest> asked;
    // Keeps a copy of the request, so that what the plugin was given can be checked once the
    // preparation has finished.
    plugins.answer = [&](const PluginRequest& request) -> std::optional<PluginReply> {
        asked = request;
        return textReply(QStringLiteral("| n |\n"));
    };
    const PluginExportPreview preview = plugins.preview(markdown);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->exporter, markdown.id);
    // The exporter gets its rows inside the request and neither database access nor a table name,
    // so the sample is all it can work from.
    EXPECT_FALSE(asked->databaseAvailable);
    EXPECT_EQ(asked->tableName, std::nullopt);
    ASSERT_TRUE(asked->exportData);
    EXPECT_EQ(asked->exportData->columns, QStringList{QStringLiteral("n")});
    EXPECT_EQ(asked->exportData->rows.size(), 20);
    // 30 rows cut to 20 sets the flag, which tells the plugin that the table goes on.
    EXPECT_TRUE(asked->exportData->truncated);
    EXPECT_EQ(preview.data, *asked->exportData);
    EXPECT_EQ(preview.table, QStringLiteral("many"));
    EXPECT_EQ(preview.text, QStringLiteral("| n |\n"));
    EXPECT_EQ(preview.fileExtension, QStringLiteral("md"));
    EXPECT_EQ(preview.nativeFormat, std::nullopt);

    const QString file = plugins.destination(QStringLiteral("many.md"));
    // Reports 20, not 30: the save writes the previewed text and does not read the table again.
    EXPECT_EQ(finishedResult(plugins.save(preview.id, file)), 20);
    EXPECT_EQ(contents(file), QByteArray("| n |\n"));
    EXPECT_TRUE(plugins.noDrafts());
}

// Each row changes one thing about a preparation and names the expected failure, or "accepted".
// Whatever the outcome, no draft or lease may remain at the end of a row.
TEST(PluginExports, PreparationRefusals) {
    struct Row {
        const char* name;
        QString plugin;
        PluginExporter exporter;
        QString table;
        std::optional<PluginReply> reply; // none: the default answer
        QString outcome;
    };
    const QString unavailable = QStringLiteral("Exporter unavailable or missing permission.");
    const QString tooWide = QStringLiteral(
        "Plugin exports support up to eight columns and 32 KiB of preview data. Use native Export for larger data.");
    const QString badText = QStringLiteral("Exporter must return UTF-8 text at most 64 KiB.");
    const QString many = QStringLiteral("many");
    const QString reader = QStringLiteral("com.example.reader");
    const PluginExporter unknown{QStringLiteral("nope"), QStringLiteral("Nope"), QStringLiteral("md"), std::nullopt};
    // Both limits are tried from each side. Nine columns are refused for markdown but accepted for
    // csv, so the column limit applies to plugin exporters alone. The letter a is one byte in
    // UTF-8, so 65537 letters are one byte over 64 * 1024 = 65536 and are refused, while 65536 are
    // accepted. PluginReply() is a reply with no text, unlike std::nullopt, which selects the
    // default answer.
    const Row rows[] = {
        {"an exporter the plugin does not register", plugin, unknown, many, std::nullopt, unavailable},
        {"a plugin without file.writeSelected", reader, markdown, many, std::nullopt, unavailable},
        {"nine columns for a plugin exporter", plugin, markdown, QStringLiteral("wide"), std::nullopt, tooWide},
        {"nine columns for a native exporter", plugin, csv, QStringLiteral("wide"), std::nullopt, QStringLiteral("accepted")},
        {"a reply without text", plugin, markdown, many, PluginReply(), badText},
        {"a text one byte over 64 KiB", plugin, markdown, many, textReply(QString(65537, u'a')), badText},
        {"a text of exactly 64 KiB", plugin, markdown, many, textReply(QString(65536, u'a')), QStringLiteral("accepted")},
    };
    Exports plugins;
    // A plugin that reads but may not save files, given an exporter directly.
    plugins.add(reader, {QStringLiteral("database.read")});
    plugins.enableAll();
    // With the exporter present in the entry, the refusal can only come from the missing
    // file.writeSelected permission and not from an unknown exporter.
    plugins.onManager([&] { plugins.core().entries.at(reader).exporters = {markdown}; });
    // Rows with their own reply overwrite answer, so the default is kept to be put back for the
    // rows without one.
    const auto defaultAnswer = plugins.answer;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.reply)
            plugins.answer = [&](const PluginRequest&) { return row.reply; };
        else
            plugins.answer = defaultAnswer;
        const QFuture<PluginExportPreview> prepared =
            plugins.manager->prepareExport(row.plugin, row.exporter.id, row.table, plugins.database);
        const QString failure = failureOf(prepared);
        EXPECT_EQ(failure == u"(no failure)" ? QStringLiteral("accepted") : failure, row.outcome);
        // An accepted preparation leaves a draft behind, which must be discarded before the check
        // below can hold for every row.
        if (failure == u"(no failure)")
            finishedResult(plugins.manager->discardExport(finishedResult(prepared).id));
        EXPECT_TRUE(plugins.noDrafts());
    }
}

TEST(PluginExports, ANativePreviewIsCutAt64KiBWhileTheSaveWritesEveryRow) {
    Exports plugins;
    // hex(zeroblob(2500)) gives 5000 zeros, which replace() turns into 5000 x characters, the same
    // body that the lambda below builds for ids up to 17.
    makeDatabase(plugins.database->databasePath(),
                 "CREATE TABLE big(id INTEGER, body TEXT);"
                 "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 25)"
                 " INSERT INTO big SELECT n, CASE WHEN n > 17 THEN 'y' ELSE replace(hex(zeroblob(2500)), '0', 'x') END"
                 " FROM c;");
    // Rows 1 to 17 are long, the rest short: the text stops at the first row that does not fit.
    const auto body = [](int id) { return id > 17 ? QStringLiteral("y") : QString(5000, u'x'); };
    for (const PluginExporter& exporter : {csv, jsonl}) {
        SCOPED_TRACE(exporter.id.toStdString());
        const QString format = *exporter.nativeFormat;
        // Builds the expected bytes with the host's own row encoder. The test therefore checks
        // which rows are written and in what order, not the encoding itself.
        const auto encoded = [&](int id) {
            return PluginStreamEncoding::row(
                {{QStringLiteral("integer"), QByteArray::number(id)}, {QStringLiteral("text"), body(id).toUtf8()}},
                QStringView(format));
        };
        const QByteArray header = PluginStreamEncoding::header({QStringLiteral("id"), QStringLiteral("body")}, QStringView(format));

        const PluginExportPreview preview = plugins.preview(exporter, QStringLiteral("big"));
        EXPECT_EQ(preview.nativeFormat, format);
        // Two limits apply to the preview: its data holds 20 of the 25 rows, and its text is cut
        // further by size.
        EXPECT_EQ(preview.data.rows.size(), 20);
        EXPECT_TRUE(preview.data.truncated);
        // The header and the rows that fit in 64 KiB, the next one left out.
        QByteArray expected = header;
        // Adds rows while the total stays within 65536 bytes. Fourteen bodies alone take 70000
        // bytes, so at most 13 rows fit. Rows 18 to 20 are short enough that a preview which
        // skipped the long rows and carried on could include them, and the comparison would then
        // fail.
        int shown = 0;
        while (expected.size() + encoded(shown + 1).size() <= 65536)
            expected += encoded(++shown);
        EXPECT_GT(shown, 0);
        EXPECT_LT(shown, 17);
        EXPECT_EQ(preview.text.toUtf8(), expected);

        // Holds the last count passed to the progress callback, which must end at the full 25
        // rows, the same number the save returns.
        std::int64_t reported = 0;
        const QString file = plugins.destination(QStringLiteral("big.") + preview.fileExtension);
        EXPECT_EQ(finishedResult(plugins.save(preview.id, file, false, true, [&](std::int64_t rows) { reported = rows; })), 25);
        EXPECT_EQ(reported, 25);
        QByteArray whole = header;
        for (int id = 1; id <= 25; ++id)
            whole += encoded(id);
        EXPECT_EQ(contents(file), whole);
    }
    EXPECT_TRUE(plugins.noDrafts());
}

// Runs the same sequence for a plugin exporter and a native one, since their saves take different
// paths but must use up a preview in the same way.
TEST(PluginExports, APreviewIsConsumedByItsFirstApprovedSaveWhateverItsOutcome) {
    Exports plugins;
    for (const PluginExporter& exporter : {markdown, csv}) {
        SCOPED_TRACE(exporter.id.toStdString());
        // Without approval the preview stays for an approved save.
        const PluginExportPreview first = plugins.preview(exporter);
        const QString fresh = plugins.destination(QStringLiteral("fresh.") + exporter.fileExtension);
        EXPECT_EQ(failureOf(plugins.save(first.id, fresh, false, false)),
                  QStringLiteral("Choose and approve an export destination first."));
        // The refused attempt above left the preview intact, so the same id now works. The csv
        // save writes all 30 rows, the markdown save the 20 it was previewed with.
        EXPECT_EQ(finishedResult(plugins.save(first.id, fresh)), exporter.nativeFormat ? 30 : 20);
        // The name is new, so the failure comes from the used-up preview and not from the
        // destination.
        EXPECT_EQ(failureOf(plugins.save(first.id, plugins.destination(QStringLiteral("again")))), expired);

        // An existing file is replaced only with approval; the refused save used the preview up.
        const QString existing = plugins.destination(QStringLiteral("existing.") + exporter.fileExtension);
        writeFile(existing, "kept");
        const PluginExportPreview second = plugins.preview(exporter);
        EXPECT_EQ(failureOf(plugins.save(second.id, existing)),
                  QStringLiteral("Confirm replacement of the existing export file."));
        // Approving the replacement after the refusal is too late; a new preview is needed, as the
        // third one shows.
        EXPECT_EQ(failureOf(plugins.save(second.id, existing, true)), expired);
        EXPECT_EQ(contents(existing), QByteArray("kept"));
        const PluginExportPreview third = plugins.preview(exporter);
        finishedResult(plugins.save(third.id, existing, true));
        // Replacing a file must give the same bytes as writing a new one from the same table.
        EXPECT_EQ(contents(existing), contents(fresh));
    }
    EXPECT_TRUE(plugins.noDrafts());
    EXPECT_EQ(plugins.leftovers(), QStringList());
}

TEST(PluginExports, TheDatabaseAndItsCompanionsAreNeverDestinations) {
    Exports plugins;
    const QString path = plugins.database->databasePath();
    const QString alias = plugins.destination(QStringLiteral("alias.sqlite"));
    // A hard link has another name and folder but is the same file, so comparing paths cannot
    // reveal it. It is refused with a message of its own.
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(alias).constData()), 0);
    const QByteArray before = contents(path);
    const QString companion = QStringLiteral("Cannot export over the open database or its companion files.");
    const struct {
        QString destination;
        QString failure;
    } rows[] = {
        {path, companion},
        {path + QStringLiteral("-wal"), companion},
        {path + QStringLiteral("-journal"), companion},
        {QFileInfo(path).path() + u'/' + QFileInfo(path).fileName().toUpper(), companion},
        {alias, QStringLiteral("Export destination aliases the database or a companion file.")},
    };
    for (const PluginExporter& exporter : {markdown, csv}) {
        for (const auto& row : rows) {
            SCOPED_TRACE((exporter.id + u' ' + row.destination).toStdString());
            const PluginExportPreview preview = plugins.preview(exporter);
            // Replacement is approved here, so the refusal cannot be the ordinary one for an
            // existing file. Each attempt takes a new preview, because a refused save may have
            // used up the last one.
            EXPECT_EQ(failureOf(plugins.save(preview.id, row.destination, true)), row.failure);
        }
    }
    // Comparing the bytes shows that none of the refused saves touched the database, and the
    // checks after it that no journal appeared and the row count still reads 1.
    EXPECT_EQ(contents(path), before);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
    EXPECT_EQ(plugins.rows(), 1);
    EXPECT_EQ(plugins.leftovers(), QStringList());
}

// Each act is a different way for a preview to lose its standing before it is saved. The lease
// must go inactive as well as the draft disappearing, since the lease is what a save already under
// way would consult.
TEST(PluginExports, ANewerPreviewADiscardOrARevisionChangeExpiresAPreview) {
    struct Row {
        const char* name;
        std::function<void(Exports&, const PluginExportPreview&)> act;
    };
    const Row rows[] = {
        {"a newer preview of the plugin", [](Exports& plugins, const PluginExportPreview&) { plugins.preview(csv); }},
        {"a discard",
         [](Exports& plugins, const PluginExportPreview& preview) {
             finishedResult(plugins.manager->discardExport(preview.id));
         }},
        {"a discovery", [](Exports& plugins, const PluginExportPreview&) { plugins.discover(); }},
    };
    Exports plugins;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PluginExportPreview preview = plugins.preview(markdown);
        // Taken before the act, because the entry may be gone from the map afterwards; the handle
        // can still be asked whether it is active.
        const auto lease = plugins.onManager([&] { return plugins.core().exportLeases.at(preview.id); });
        row.act(plugins, preview);
        EXPECT_FALSE(lease->isActive());
        const QString file = plugins.destination(QStringLiteral("expired.md"));
        EXPECT_EQ(failureOf(plugins.save(preview.id, file)), expired);
        EXPECT_FALSE(QFile::exists(file));
        finishedResult(plugins.manager->discardExport(QUuid::createUuid())); // an unknown id does nothing
    }

    // A plugin found disabled at the save, the draft still kept.
    const PluginExportPreview preview = plugins.preview(markdown);
    // Changes the flag directly instead of disabling through the manager, so the draft survives
    // and the save's own check of the plugin has to notice.
    plugins.onManager([&] { plugins.core().entries.at(plugin).enabled = false; });
    const QString file = plugins.destination(QStringLiteral("disabled.md"));
    EXPECT_EQ(failureOf(plugins.save(preview.id, file)), QStringLiteral("Exporter changed or was disabled."));
    EXPECT_FALSE(QFile::exists(file));
    // The failed save used the preview up, so the second attempt reports expiry rather than the
    // disabled plugin.
    EXPECT_EQ(failureOf(plugins.save(preview.id, file)), expired);
    EXPECT_TRUE(plugins.noDrafts());
}

// A bump after any of the listed steps must cancel the preparation, not let it finish with a
// preview from before the bump, and must leave no draft or lease.
TEST(PluginExports, APreparationGivesWayToABumpAtEachAwait) {
    const struct {
        const char* step;
        // The step after which the bump is made depends on the exporter: only markdown has a "run"
        // step, as csv is encoded without asking the plugin, while "exportRows" is reached by
        // both.
        PluginExporter exporter;
    } rows[] = {{"importTarget", csv}, {"exportRows", csv}, {"exportRows", markdown}, {"run", markdown}};
    Exports plugins;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        plugins.bumpAfter(QString::fromUtf8(row.step));
        EXPECT_TRUE(wasCancelled(plugins.prepare(row.exporter)));
        EXPECT_TRUE(plugins.noDrafts());
    }
    // Clears the bump set by the last row, so that the case below is affected only by its own.
    plugins.noRaces();

    // A bump while the runner holds the exporter's run cancels it.
    EXPECT_TRUE(wasCancelled(plugins.bumpedWhileRunning([&] { return plugins.prepare(markdown); })));
    EXPECT_TRUE(plugins.noDrafts());
}

// A save cannot be undone once its file is published, so the outcome depends on which side of the
// last lease check the bump falls: before it the save fails and no file appears, after it the save
// succeeds.
TEST(PluginExports, ASaveRacedWithABumpPublishesOnlyWhenTheHostsLastCheckHadPassed) {
    Exports plugins;
    // While the host writes, before its last lease check: nothing is published.
    const PluginExportPreview during = plugins.preview(csv);
    // Held from before the save, so that the test can see the bump end this very lease.
    const auto lease = plugins.onManager([&] { return plugins.core().exportLeases.at(during.id); });
    const QString refused = plugins.destination(QStringLiteral("during.csv"));
    bool bumped = false;
    // The progress callback is used as a hook into the middle of the writing. std::exchange
    // returns the old value, so the first call bumps and any later one does nothing.
    const auto bump = [&](std::int64_t) {
        if (!std::exchange(bumped, true))
            plugins.onManager([&] { plugins.core().bump(); });
    };
    EXPECT_EQ(failureOf(plugins.save(during.id, refused, false, true, bump)), sessionClosed);
    EXPECT_TRUE(bumped);
    EXPECT_FALSE(lease->isActive());
    EXPECT_FALSE(QFile::exists(refused));

    // Right after the host has published: the save reports its rows.
    const struct {
        // The host call that does the publishing: saveStreamExport for the native exporter,
        // saveExport for the plugin's text. The bump comes when it has finished.
        const char* step;
        PluginExporter exporter;
        std::int64_t rows;
    } after[] = {{"saveStreamExport", csv, 30}, {"saveExport", markdown, 20}};
    for (const auto& row : after) {
        SCOPED_TRACE(row.step);
        const PluginExportPreview preview = plugins.preview(row.exporter);
        plugins.bumpAfter(QString::fromUtf8(row.step));
        const QString file = plugins.destination(QString::fromUtf8(row.step));
        // Reporting a cancellation here would be misleading, as the file is already in place; the
        // save gives its row count, 30 or 20, despite the bump.
        EXPECT_EQ(finishedResult(plugins.save(preview.id, file)), row.rows);
        EXPECT_TRUE(QFile::exists(file));
        // Cleared before the next row, whose preview would otherwise be prepared with this bump
        // still set.
        plugins.noRaces();
    }
    EXPECT_TRUE(plugins.noDrafts());
    EXPECT_EQ(plugins.leftovers(), QStringList());
}
