/*
 * Runs the cell preview model against real SQLite files and checks its title, preview, error and
 * plugin state after loads, plugin runs and closes. Query cells come from a QueryExecutor that has
 * already finished. Grid cells come from a CellsFile, which supplies the schema and row identity
 * by which the model reads the value again. FakePlugins stands in for the plugin side, recording
 * calls and leaving a run open until the test answers it. Loads finish through the event loop, so
 * a state set at once is checked directly, a later one is awaited, and a "nothing happened" check
 * first lets pending events run.
 */
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Query/QueryExecutor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPromise>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvik;

namespace {

// Derives the visible names from the ids: plugin "p" with id "upper" gives "p Plugin" and "upper
// View". Tests compare whole previewers, so distinct ids are enough to tell them apart.
InstalledPreviewer previewerFor(const QString& plugin, const QString& id, const QStringList& storageTypes) {
    return {plugin, plugin + QStringLiteral(" Plugin"), {id, id + QStringLiteral(" View"), storageTypes}};
}

// A plugin manager the test drives: its generation and `changed`, the previewers it lists, the
// runs it was asked for (answered later through their promises) and its copy permissions.
class FakePlugins : public PluginManager {
public:
    // One recorded preview() call. QPromise can't be copied, so it is held by a shared pointer:
    // copies of a Run still answer the same future.
    struct Run {
        QString plugin;
        QString previewer;
        PluginPreviewInput input;
        CancellationToken token;
        std::shared_ptr<QPromise<PluginOutput>> answer;

        // The result must be added before finish(), because a finished future accepts no more
        // results. A run is answered once, by this or by fail().
        void succeed(const PluginOutput& output) const {
            answer->addResult(output);
            answer->finish();
        }
        // The exception travels in the future and is thrown again where the result is read; the
        // model then shows the sentence as its pluginError.
        void fail(const QString& sentence) const {
            answer->setException(std::make_exception_ptr(DatabaseError(sentence, 1)));
            answer->finish();
        }
    };

    std::int64_t number = 3;
    QList<InstalledPreviewer> listed;
    // While set, cellPreviewers() fails with this sentence; reset it to let listings succeed
    // again.
    std::optional<QString> listingFailure;
    // Counts the listings asked for, failed ones included, so a test can see that the model asked,
    // or did not.
    int listings = 0;
    QList<Run> runs;
    // Holds plugin ids, not previewer ids, since that is what mayCopy() receives.
    QSet<QString> mayCopyPlugins;
    // A refused copy leaves nothing to see in the model, so this count is the sign that the
    // question was asked at all.
    int copyQuestions = 0;

    // A plugin was enabled or disabled.
    void change() {
        // The number is raised before the signal goes out, so a slot that calls generation() reads
        // the same number as the signal carries.
        ++number;
        Q_EMIT changed(number);
    }

    std::int64_t generation() const override { return number; }

    QFuture<QList<InstalledPreviewer>> cellPreviewers() override {
        ++listings;
        if (listingFailure)
            return QtFuture::makeExceptionalFuture<QList<InstalledPreviewer>>(
                std::make_exception_ptr(DatabaseError(*listingFailure, 1)));
        return readyFuture(listed);
    }

    QFuture<PluginOutput> preview(const QString& plugin, const QString& previewer, const PluginPreviewInput& input,
                                  CancellationToken token) override {
        // The Run keeps this promise alive after the call returns. A QPromise destroyed before it
        // is finished cancels its future, which would look like a cancelled run.
        auto answer = std::make_shared<QPromise<PluginOutput>>();
        answer->start();
        // The token is only recorded. The fake does not react to a cancellation, so a test can
        // still answer a cancelled run and check that the model ignores it.
        runs.append({plugin, previewer, input, token, answer});
        return answer->future();
    }

    QFuture<bool> mayCopy(const QString& plugin) override {
        ++copyQuestions;
        // The set is read at the moment of the question, so a test can withdraw the permission
        // between two questions.
        return readyFuture(mayCopyPlugins.contains(plugin));
    }
};

// A database file with one table `cells(value)` whose rows are found by rowid, as the grid shows it.
struct CellsFile {
    // Must stay declared before `path`, whose initialiser uses it. The folder and its file go when
    // this object does, so it has to outlive the loads that read from it.
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("cells.sqlite"));

    // `rows` is a script and may hold several statements, even a CREATE TABLE for a test that
    // needs a table of its own.
    explicit CellsFile(const char* rows) {
        // The columns have no declared type, so SQLite applies no conversion: 12345 stays an
        // integer, x'' a blob and NULL a null. The tests on storage types depend on this.
        QVERIFY(orvik::test::runScript(path, "CREATE TABLE cells(value); CREATE TABLE other(note);"));
        QVERIFY(orvik::test::runScript(path, rows));
    }

    static TableSchema schema(const QString& table = QStringLiteral("cells"),
                              const QString& column = QStringLiteral("value")) {
        TableSchema schema;
        schema.object = {table, QStringLiteral("table"), QStringLiteral("CREATE TABLE %1(%2)").arg(table, column)};
        DatabaseColumn shown;
        shown.name = column;
        schema.columns = {shown};
        // The rowid is not among the columns; it is named only as the identity. Together with
        // row(7) it leads the model to the row whose rowid is 7.
        schema.identity = {QStringLiteral("rowid")};
        return schema;
    }

    // The grid's copy of the value does not matter: the cell is read again by its identity.
    static DatabaseRow row(std::int64_t rowid) { return {{SQLiteValue::null()}, {SQLiteValue::integer(rowid)}}; }
};

// Outputs differ only in their text, so the text alone tells which run is being shown.
PluginOutput outputNamed(const QString& text) {
    return {QStringLiteral("Decoded"), text, std::nullopt, std::nullopt};
}

} // namespace

// Qt Test runs the private slots as tests, except one ending in _data, which fills the table for
// the slot of the same name.
class CellPreviewModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Takes one model through a success, a failure and a close. The order matters, as the later
    // parts check what becomes of the state the earlier ones left.
    void queryCellShowsItsValueAndCloseClearsIt() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("a.sqlite"));
        QVERIFY(orvik::test::runScript(path, "CREATE TABLE t(x)"));
        QueryExecutor executor;
        // The file must be open before the statement starts, and the statement finished before the
        // model asks for a cell, hence the two blocking waits.
        executor.open(path, true).waitForFinished();
        // Gives one row with one column, so cell (0, 0) exists and row 5 further down does not.
        executor.start(QStringLiteral("SELECT 'hello' AS greeting"), std::nullopt, QueryConsent::confirmed)
            .waitForFinished();

        CellPreviewModel model(orvik::test::processPlugins());
        QCOMPARE(model.title(), QStringLiteral("Cell Preview"));
        model.loadQuery(executor, 0, 0, QStringLiteral("greeting"), path);
        // Title and source are set as soon as loadQuery returns, before the value is there. A
        // query cell is titled with the bare column name.
        QCOMPARE(model.title(), QStringLiteral("greeting"));
        QCOMPARE(model.source(), std::optional<QString>(path));
        QVERIFY(model.busy());
        QTRY_VERIFY(model.preview().has_value());
        QCOMPARE(model.preview()->text, std::optional<QString>(QStringLiteral("hello")));
        QVERIFY(!model.busy());

        // A cell outside the result: the failure is shown in the sheet.
        model.loadQuery(executor, 5, 0, QStringLiteral("greeting"), path);
        // The new load drops the old preview at once. Otherwise the last cell's value would stay
        // on view until the failure arrived.
        QVERIFY(!model.preview().has_value());
        QTRY_VERIFY(model.error().has_value());
        QVERIFY(!model.busy());

        // Closing raises the generation, drops the pending answer and clears the state.
        model.loadQuery(executor, 0, 0, QStringLiteral("greeting"), path);
        // Read after the load, so that the difference of one below comes from close() alone.
        const std::uint64_t generation = model.generation();
        // A handle kept from before the close, so that the test can wait for work the model has
        // already let go.
        const GuiTask pending = model.task();
        model.close();
        QCOMPARE(model.generation(), generation + 1);
        QVERIFY(!model.busy());
        QVERIFY(!model.error().has_value());
        // Only after the pending work has ended is the check for an empty preview worth anything:
        // a late answer has had its chance by then.
        QTRY_VERIFY(!pending.isRunning());
        QVERIFY(!model.preview().has_value());
        QCOMPARE(model.title(), QStringLiteral("greeting"));
    }

    // Query cells are kept out of the previewer list even when their value could be sent: the text
    // 'hello' qualifies, yet the manager is not asked for previewers.
    void queryCellIsNeverOfferedToPreviewers() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("a.sqlite"));
        QVERIFY(orvik::test::runScript(path, "CREATE TABLE t(x)"));
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        executor.start(QStringLiteral("SELECT 'hello' AS greeting"), std::nullopt, QueryConsent::confirmed)
            .waitForFinished();

        auto plugins = std::make_shared<FakePlugins>();
        // This previewer takes text, so an empty list below can't be put down to a storage type
        // that does not match.
        plugins->listed = {previewerFor(QStringLiteral("p"), QStringLiteral("upper"), {QStringLiteral("text")})};
        CellPreviewModel model(plugins);
        model.loadQuery(executor, 0, 0, QStringLiteral("greeting"), path);
        QTRY_VERIFY(model.preview().has_value());
        // Judges the value alone. It is true here although the previewer list is empty.
        QVERIFY(model.canPreviewWithPlugin());
        // If the model watched the manager while showing a query cell, this would bring on a
        // listing.
        plugins->change();
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(model.previewers().isEmpty());
        QVERIFY(model.matchingPreviewers().isEmpty());
        QCOMPARE(plugins->listings, 0);
    }

    void partialValueCannotGoToAPreviewer() {
        // The executor captures only the first 64 KiB of a larger value: within the plugin limit,
        // yet incomplete.
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("a.sqlite"));
        QVERIFY(orvik::test::runScript(path, "CREATE TABLE t(x)"));
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        // 70000 bytes are 4464 more than the 65536 that are captured. The captured part fits the
        // plugin limit by size, so only its being truncated can rule it out.
        executor.start(QStringLiteral("SELECT zeroblob(70000) AS data"), std::nullopt, QueryConsent::confirmed)
            .waitForFinished();

        auto plugins = std::make_shared<FakePlugins>();
        CellPreviewModel model(plugins);
        model.loadQuery(executor, 0, 0, QStringLiteral("data"), path);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.preview().has_value(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.preview()->truncated());
        QVERIFY(model.preview()->bytes.size() <= PluginPreviewInput::byteLimit);
        QVERIFY(!model.canPreviewWithPlugin());
        // Called directly with a previewer for blobs, to show that runPreviewer() itself refuses a
        // partial value and does not leave that to its caller.
        model.runPreviewer(previewerFor(QStringLiteral("p"), QStringLiteral("hex"), {QStringLiteral("blob")}));
        QVERIFY(plugins->runs.isEmpty());
        QVERIFY(!model.pluginBusy());
    }

    void gridCellIsReadAgainByItsIdentity() {
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (7, 12345);");
        auto plugins = std::make_shared<FakePlugins>();
        CellPreviewModel model(plugins);
        model.load(file.path, CellsFile::schema(), CellsFile::row(7), QStringLiteral("value"));
        // The characters around each name are the Unicode isolates U+2068 and U+2069. They keep a
        // right-to-left table or column name from reordering the dot and the other name.
        QCOMPARE(model.title(), QStringLiteral("\u2068cells\u2069.\u2068value\u2069"));
        QCOMPARE(model.source(), std::optional<QString>(file.path));
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.preview().has_value());
        QCOMPARE(model.preview()->storageType, QStringLiteral("integer"));
        // An integer is previewed as its decimal text, so 12345 becomes five bytes.
        QCOMPARE(model.preview()->bytes, QByteArray("12345"));

        // A row deleted since the grid loaded it.
        model.load(file.path, CellsFile::schema(), CellsFile::row(8), QStringLiteral("value"));
        QTRY_VERIFY(!model.busy());
        QVERIFY(!model.preview().has_value());
        QCOMPARE(model.error(),
                 std::optional<QString>(QStringLiteral("This row no longer exists. Refresh the table.")));
    }

    // A fetch stopped by its deadline is not superseded work: the sheet says why it is empty.
    void aFetchPastItsDeadlineShowsItsError() {
        // Fills k with 1 to 2000. The row looked for is k = 2000, the last one inserted, so the
        // scan has 1999 others to pass first.
        CellsFile file("CREATE TABLE slow(k, value);"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)"
                       " INSERT INTO slow SELECT x, 'v' FROM c;");
        TableSchema schema = CellsFile::schema(QStringLiteral("slow"));
        schema.identity = {QStringLiteral("k")}; // no index: the fetch scans every row
        auto plugins = std::make_shared<FakePlugins>();
        CellPreviewModel model(plugins);
        // With a deadline of 0 the fetch is overdue from the start, and the test need not wait for
        // real time to pass.
        model.service().setDeadlineForTesting(0);
        model.load(file.path, schema, {{SQLiteValue::null()}, {SQLiteValue::integer(2000)}}, QStringLiteral("value"));
        QTRY_VERIFY(!model.busy());
        QVERIFY(!model.preview().has_value());
        // Here the cancellation has to be visible. In secondLoadDropsTheFirst the first load is
        // cancelled too, and there it must stay silent.
        QCOMPARE(model.error(), std::optional<QString>(QStringLiteral("Cancelled")));
    }

    void secondLoadDropsTheFirst() {
        // Both rows have rowid 1 but sit in different tables with different values, so a late
        // answer from the first load would be seen as 'first'.
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (1, 'first');"
                       "INSERT INTO other(rowid, note) VALUES (1, 'second');");
        auto plugins = std::make_shared<FakePlugins>();
        CellPreviewModel model(plugins);
        // Connected before the first load so that no change is missed. A change to an empty
        // preview would be recorded too, as nullopt.
        QList<std::optional<QString>> shown;
        connect(&model, &CellPreviewModel::previewChanged, this, [&] {
            shown.append(model.preview() ? model.preview()->text : std::nullopt);
        });
        QSignalSpy errors(&model, &CellPreviewModel::errorChanged);

        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        const GuiTask first = model.task();
        // No events are handled between the two loads, so the first answer can't have been
        // delivered before it is superseded.
        model.load(file.path, CellsFile::schema(QStringLiteral("other"), QStringLiteral("note")), CellsFile::row(1),
                   QStringLiteral("note"));
        QCOMPARE(model.title(), QStringLiteral("\u2068other\u2069.\u2068note\u2069"));
        QVERIFY(model.busy());
        QVERIFY(!model.preview().has_value());
        QVERIFY(first.isCancelled());

        QTRY_VERIFY(!model.busy());
        // busy speaks for the second load only. The first must have ended as well before its
        // silence can be checked.
        QTRY_VERIFY(!first.isRunning());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        // Exactly one entry: neither the first value nor an extra empty change came through.
        QCOMPARE(shown, (QList<std::optional<QString>>{QStringLiteral("second")}));
        QCOMPARE(errors.count(), 0);
    }

    // Follows the plugin generation from 3: the same number again, 4 with a longer list, 5 with a
    // failing listing, 6 with a working one, and 7 after the close, which the model must ignore.
    void enablingAPluginUpdatesThePreviewersOfTheShownCell() {
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (1, 'hello');");
        auto plugins = std::make_shared<FakePlugins>();
        const InstalledPreviewer upper =
            previewerFor(QStringLiteral("a"), QStringLiteral("upper"), {QStringLiteral("text")});
        const InstalledPreviewer lower =
            previewerFor(QStringLiteral("b"), QStringLiteral("lower"), {QStringLiteral("text")});
        plugins->listed = {upper};
        CellPreviewModel model(plugins);
        QSignalSpy previews(&model, &CellPreviewModel::previewChanged);
        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        QTRY_VERIFY(model.preview().has_value());
        QCOMPARE(model.previewers(), QList<InstalledPreviewer>{upper});
        model.runPreviewer(upper);
        QCOMPARE(plugins->runs.size(), 1);
        plugins->runs[0].succeed(outputNamed(QStringLiteral("HELLO")));
        QTRY_VERIFY(model.pluginOutput().has_value());

        // The same number again is no change: the output stays.
        Q_EMIT plugins->changed(plugins->number);
        QTRY_COMPARE(plugins->listings, 2);
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(model.pluginOutput().has_value());

        // A plugin is enabled: the output goes and the list grows, without a new load.
        plugins->listed = {upper, lower};
        // previewChanged is counted here and compared below: an equal count shows that the cell's
        // value was not loaded again.
        const int loads = static_cast<int>(previews.count());
        plugins->change();
        QTRY_COMPARE(model.previewers(), (QList<InstalledPreviewer>{upper, lower}));
        QVERIFY(!model.pluginOutput().has_value());
        QVERIFY(!model.pluginError().has_value());
        QVERIFY(!model.pluginCanCopy());
        QCOMPARE(previews.count(), loads);
        QCOMPARE(model.preview()->text, std::optional<QString>(QStringLiteral("hello")));

        // A listing that fails is reported; the previewers keep their last list. The next
        // change clears the report again.
        plugins->listingFailure = QStringLiteral("The plugin folder is unreadable.");
        plugins->change();
        QTRY_COMPARE(model.pluginError(), std::optional<QString>(QStringLiteral("The plugin folder is unreadable.")));
        QCOMPARE(model.previewers(), (QList<InstalledPreviewer>{upper, lower}));
        plugins->listingFailure.reset();
        // Only `lower` is listed now, so a fresh answer can be told from the older list of two
        // that was kept through the failure.
        plugins->listed = {lower};
        plugins->change();
        QTRY_COMPARE(model.previewers(), QList<InstalledPreviewer>{lower});
        QVERIFY(!model.pluginError().has_value());

        // After close the watcher is gone.
        model.close();
        QVERIFY(model.previewers().isEmpty());
        // Counted after the close, so a listing beyond this number could only come from the change
        // that follows.
        const int listings = plugins->listings;
        plugins->change();
        QVERIFY(orvik::test::handlePostedEvents());
        QCOMPARE(plugins->listings, listings);
        QVERIFY(model.previewers().isEmpty());
    }

    // `value` is an SQL expression, and the last three columns are the input the plugin should
    // get. For rows with canPreview false they are left empty, because the test returns before
    // reading them.
    void whichValuesCanGoToAPreviewer_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("storageType");
        QTest::addColumn<bool>("canPreview");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QByteArray>("base64");
        QTest::addColumn<qint64>("byteCount");

        // 64 * 1024 = 65536 bytes, the largest value that may go to a plugin. The rows below test
        // both sides of it.
        const QByteArray limit(65536, 'x');
        QTest::newRow("blob of 64 KiB") << QByteArray("zeroblob(65536)") << QStringLiteral("blob")
                                        << true << std::optional<QString>() << QByteArray(65536, '\0').toBase64()
                                        << qint64(65536);
        QTest::newRow("blob of 64 KiB and one byte") << QByteArray("zeroblob(65537)") << QStringLiteral("blob") << false
                                                    << std::optional<QString>() << QByteArray() << qint64(0);
        // 1048577 is 1024 * 1024 + 1, one byte more than a preview captures, so this value is
        // partial as well as too large.
        QTest::newRow("partial blob") << QByteArray("zeroblob(1048577)") << QStringLiteral("blob") << false
                                      << std::optional<QString>() << QByteArray() << qint64(0);
        // An empty blob can be sent. Its base64 is an empty string that is present, which is not
        // the same as no base64.
        QTest::newRow("empty blob") << QByteArray("x''") << QStringLiteral("blob") << true << std::optional<QString>()
                                    << QByteArray("") << qint64(0);
        // byteCount counts UTF-8 bytes, not characters: the é takes two, so five characters give
        // 6.
        QTest::newRow("text") << QByteArray("'h\xc3\xa9llo'") << QStringLiteral("text") << true
                              << std::optional<QString>(QStringLiteral("h\u00e9llo")) << QByteArray() << qint64(6);
        QTest::newRow("text of 64 KiB") << QByteArray("'" + limit + "'") << QStringLiteral("text") << true
                                        << std::optional<QString>(QString::fromLatin1(limit)) << QByteArray()
                                        << qint64(65536);
        // The cast keeps the bytes 41 ff 42 and makes their storage type text. The byte ff can't
        // occur in UTF-8, so there is no text to hand over.
        QTest::newRow("text that is not UTF-8") << QByteArray("CAST(x'41ff42' AS TEXT)") << QStringLiteral("text")
                                                << false << std::optional<QString>() << QByteArray() << qint64(0);
        QTest::newRow("integer") << QByteArray("12345") << QStringLiteral("integer") << false
                                 << std::optional<QString>() << QByteArray() << qint64(0);
        QTest::newRow("null") << QByteArray("NULL") << QStringLiteral("null") << false << std::optional<QString>()
                              << QByteArray() << qint64(0);
    }

    void whichValuesCanGoToAPreviewer() {
        QFETCH(QByteArray, value);
        QFETCH(QString, storageType);
        QFETCH(bool, canPreview);
        QFETCH(std::optional<QString>, text);
        QFETCH(QByteArray, base64);
        QFETCH(qint64, byteCount);

        // The value goes into the statement as SQL, not as a string. The joined array lives until
        // the constructor returns, which is as long as the pointer is needed.
        CellsFile file(QByteArray("INSERT INTO cells(rowid, value) VALUES (1, " + value + ");").constData());
        auto plugins = std::make_shared<FakePlugins>();
        const InstalledPreviewer matching = previewerFor(QStringLiteral("p"), QStringLiteral("view"), {storageType});
        // No row has the storage type "json", so this previewer must appear among the two listed
        // and be missing from the matching ones.
        const InstalledPreviewer other =
            previewerFor(QStringLiteral("q"), QStringLiteral("other"), {QStringLiteral("json")});
        plugins->listed = {matching, other};
        CellPreviewModel model(plugins);
        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.preview().has_value(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.preview()->storageType, storageType);
        QTRY_COMPARE(model.previewers().size(), 2);
        // Listed by storage type alone, whether or not the value can be sent.
        QCOMPARE(model.matchingPreviewers(), QList<InstalledPreviewer>{matching});
        QCOMPARE(model.canPreviewWithPlugin(), canPreview);

        // Also called when the value can't be sent, to check that nothing reaches the manager and
        // the model does not get stuck as busy.
        model.runPreviewer(matching);
        if (!canPreview) {
            QVERIFY(plugins->runs.isEmpty());
            QVERIFY(!model.pluginBusy());
            return;
        }
        QCOMPARE(plugins->runs.size(), 1);
        QVERIFY(model.pluginBusy());
        const PluginPreviewInput& input = plugins->runs[0].input;
        QCOMPARE(plugins->runs[0].plugin, QStringLiteral("p"));
        QCOMPARE(plugins->runs[0].previewer, QStringLiteral("view"));
        QCOMPARE(input.storageType, storageType);
        QCOMPARE(input.text, text);
        // Text and base64 exclude each other: a blob travels as base64 only, a text cell as text
        // only.
        QCOMPARE(input.base64, storageType == u"blob" ? std::optional<QString>(QString::fromLatin1(base64))
                                                      : std::optional<QString>());
        QCOMPARE(input.byteCount, static_cast<std::int64_t>(byteCount));
    }

    void onlyTheLastPreviewerRunIsShown() {
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (1, 'hello');");
        auto plugins = std::make_shared<FakePlugins>();
        const InstalledPreviewer upper =
            previewerFor(QStringLiteral("a"), QStringLiteral("upper"), {QStringLiteral("text")});
        const InstalledPreviewer lower =
            previewerFor(QStringLiteral("b"), QStringLiteral("lower"), {QStringLiteral("text")});
        const InstalledPreviewer hexdump =
            previewerFor(QStringLiteral("c"), QStringLiteral("hex"), {QStringLiteral("blob")});
        plugins->listed = {upper, lower, hexdump};
        // Only plugin "b" may copy, so pluginCanCopy below must go by the plugin whose output is
        // shown, not by the superseded "a".
        plugins->mayCopyPlugins = {QStringLiteral("b")};
        CellPreviewModel model(plugins);
        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        QTRY_VERIFY(model.preview().has_value());
        QTRY_COMPARE(model.previewers().size(), 3);

        // A failed run is reported and leaves no output.
        model.runPreviewer(upper);
        // The manager is called within runPreviewer(), so the run can be answered straight away.
        // In this test runs[0] fails, runs[1] is superseded and runs[2] is shown.
        plugins->runs[0].fail(QStringLiteral("Invalid preview output."));
        QTRY_VERIFY(!model.pluginBusy());
        QCOMPARE(model.pluginError(), std::optional<QString>(QStringLiteral("Invalid preview output.")));
        QVERIFY(!model.pluginOutput().has_value());

        model.runPreviewer(upper);
        QVERIFY(!model.pluginError().has_value());
        model.runPreviewer(lower);
        QCOMPARE(plugins->runs.size(), 3);
        QVERIFY(plugins->runs[1].token.isCancelled());
        QVERIFY(model.pluginBusy());
        // The cancelled run succeeds all the same. Its output must be dropped, and it must not end
        // the busy state, which now belongs to runs[2].
        plugins->runs[1].succeed(outputNamed(QStringLiteral("HELLO")));
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!model.pluginOutput().has_value());
        QVERIFY(model.pluginBusy());
        plugins->runs[2].succeed(outputNamed(QStringLiteral("hello, quietly")));
        QTRY_VERIFY(!model.pluginBusy());
        QCOMPARE(model.pluginOutput(), std::optional<PluginOutput>(outputNamed(QStringLiteral("hello, quietly"))));
        QVERIFY(model.pluginCanCopy());
        QVERIFY(!model.pluginError().has_value());

        // A previewer for another storage type does nothing: the output stays.
        model.runPreviewer(hexdump);
        QCOMPARE(plugins->runs.size(), 3);
        QVERIFY(!model.pluginBusy());
        QVERIFY(model.pluginOutput().has_value());
    }

    void copyAsksForThePermissionAgain() {
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (1, 'hello');");
        auto plugins = std::make_shared<FakePlugins>();
        const InstalledPreviewer upper =
            previewerFor(QStringLiteral("a"), QStringLiteral("upper"), {QStringLiteral("text")});
        plugins->listed = {upper};
        plugins->mayCopyPlugins = {QStringLiteral("a")};
        CellPreviewModel model(plugins);
        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        QTRY_VERIFY(model.preview().has_value());
        QTRY_COMPARE(model.previewers().size(), 1);
        model.runPreviewer(upper);
        // 6 characters 1000 times, 6000 in all. The clipboard must receive the whole output.
        const QString whole = QStringLiteral("HELLO\n").repeated(1000);
        plugins->runs[0].succeed(outputNamed(whole));
        QTRY_VERIFY(model.pluginOutput().has_value());
        QVERIFY(model.pluginCanCopy());

        QClipboard* clipboard = QGuiApplication::clipboard();
        // A known text in the clipboard, so that both a copy and the lack of one can be seen.
        clipboard->setText(QStringLiteral("before"));
        model.copyPluginOutput();
        QTRY_COMPARE(clipboard->text(), whole);

        // The permission is revoked after the output arrived: nothing is copied.
        clipboard->setText(QStringLiteral("before"));
        plugins->mayCopyPlugins.clear();
        const int questions = plugins->copyQuestions;
        model.copyPluginOutput();
        // Waits for the question first. Without that, an unchanged clipboard could just mean that
        // the copy had not got that far.
        QTRY_COMPARE(plugins->copyQuestions, questions + 1);
        QVERIFY(orvik::test::handlePostedEvents());
        QCOMPARE(clipboard->text(), QStringLiteral("before"));
        // A refused copy is silent; it is not reported as a plugin error.
        QVERIFY(!model.pluginError().has_value());
    }

    void closeKeepsTheTitleAndClearsThePluginSide() {
        CellsFile file("INSERT INTO cells(rowid, value) VALUES (1, 'hello');");
        auto plugins = std::make_shared<FakePlugins>();
        const InstalledPreviewer upper =
            previewerFor(QStringLiteral("a"), QStringLiteral("upper"), {QStringLiteral("text")});
        plugins->listed = {upper};
        CellPreviewModel model(plugins);
        model.load(file.path, CellsFile::schema(), CellsFile::row(1), QStringLiteral("value"));
        QTRY_VERIFY(model.preview().has_value());
        QTRY_COMPARE(model.previewers().size(), 1);
        // The run is left unanswered, so that close() meets it while it is still busy.
        model.runPreviewer(upper);
        QVERIFY(model.pluginBusy());

        model.close();
        QCOMPARE(model.title(), QStringLiteral("\u2068cells\u2069.\u2068value\u2069"));
        QCOMPARE(model.source(), std::optional<QString>(file.path));
        QVERIFY(!model.preview().has_value());
        QVERIFY(!model.busy());
        QVERIFY(model.previewers().isEmpty());
        QVERIFY(!model.pluginBusy());
        QVERIFY(plugins->runs[0].token.isCancelled());
        // The cancelled run's late answer is dropped.
        plugins->runs[0].succeed(outputNamed(QStringLiteral("HELLO")));
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!model.pluginOutput().has_value());
        QVERIFY(!model.pluginBusy());
    }
};

// The Q_OBJECT class is declared in this source file, so its moc output has to be included after
// it, as below.
ORVIK_QTEST_MAIN(CellPreviewModelTest)
#include "tst_cellpreviewmodel.moc"
