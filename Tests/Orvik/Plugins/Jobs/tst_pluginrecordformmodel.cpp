#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"

#include <QTest>
#include <QThread>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.forms");

PluginInspectorField field(const char* id, const char* type, const char* label, PluginInspectorValue initial) {
    PluginInspectorField made;
    made.id = QString::fromUtf8(id);
    made.type = QString::fromUtf8(type);
    made.label = QString::fromUtf8(label);
    made.initialValue = std::move(initial);
    return made;
}

// The table of the form "items": a text, three reals and a checkbox, the reals nullable; with
// `wholeA`, "a" holds integers.
const char* itemsTable(bool wholeA) {
    return wholeA ? "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, a INTEGER, b REAL, c REAL,"
                    " done INTEGER NOT NULL);"
                  : "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, a REAL, b REAL, c REAL,"
                    " done INTEGER NOT NULL);";
}

// An enabled plugin whose workspace "desk" declares the form "items" over a real database file
// whose writes are on, with a manager over the scripted fake runner (a form's load and changes
// run no plugin code). With `wholeA`, the field "a" holds integers.
struct Forms : ManagerRoots {
    QTemporaryDir files;
    QString path = files.filePath(QStringLiteral("main.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));

    explicit Forms(const char* rows = "INSERT INTO items VALUES (1, 'first', 0.1, 1e-300, 123456.789, 0),"
                                      " (2, 'second', NULL, 2.5, NULL, 1), (3, 'odd', 1, 2, 3, 2);",
                   bool wholeA = false) {
        addPackage(user(), plugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("database.write")});
        discover();
        enable(plugin);
        PluginRecordForm form{QStringLiteral("items"), QStringLiteral("Items"), QStringLiteral("items"),
                              QStringLiteral("id"),
                              {field("name", "text", "Name", PluginInspectorValue::text(QStringLiteral("new"))),
                               field("a", "number", "A", PluginInspectorValue::number(5)),
                               field("b", "number", "B", PluginInspectorValue::number(0)),
                               field("c", "number", "C", PluginInspectorValue::number(0)),
                               field("done", "checkbox", "Done", PluginInspectorValue::boolean(false))}};
        if (wholeA)
            form.fields[1].integer = true;
        PluginWorkspace workspace;
        workspace.id = QStringLiteral("desk");
        workspace.match.tables = {QStringLiteral("items")};
        workspace.forms = QList<PluginRecordForm>{form};
        onManager([&] { core().entries.at(plugin).workspaces = {workspace}; });
        runSQL(path, itemsTable(wholeA));
        runSQL(path, rows);
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }
    PluginRecordFormModel::Request request() const {
        return {plugin, QStringLiteral("desk"), QStringLiteral("items"), database};
    }
    // Opens the form as its owner does: close, request, reload; then waits for the load.
    void open(PluginRecordFormModel& model) {
        model.close();
        model.setRequest(request());
        model.reload();
    }
    // Asks the manager until `holds` is true of it, without running this thread's event loop;
    // false if it never becomes true.
    template <class Predicate>
    bool waitOnManager(Predicate holds) {
        for (int round = 0; round < 1000000; ++round) {
            if (onManager(holds))
                return true;
            QThread::yieldCurrentThread();
        }
        return false;
    }
    bool nothingKept() {
        return onManager([&] { return core().recordReads.empty() && core().jobDrafts.empty(); });
    }
};

} // namespace

class PluginRecordFormModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A load chooses "New Record" with the declared initial values even though rows exist, and
    // shows 50 of 51 rows as a truncated set.
    void aLoadChoosesANewRecordAndShowsFiftyRows() {
        Forms forms("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51)"
                    " INSERT INTO items SELECT i, 'row ' || i, i, NULL, NULL, 0 FROM n;");
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QVERIFY(model.records());
        QCOMPARE(model.records()->data.rows.size(), 50);
        QVERIFY(model.records()->data.truncated);
        QCOMPARE(model.selected(), -1);
        QCOMPARE(model.values().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("new")));
        QCOMPARE(model.values().value(QStringLiteral("done")), PluginInspectorValue::boolean(false));
        QCOMPARE(model.numberDrafts(), (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("5.0")},
                                                              {QStringLiteral("b"), QStringLiteral("0.0")},
                                                              {QStringLiteral("c"), QStringLiteral("0.0")}}));
        QVERIFY(model.nulls().isEmpty());
    }

    // A stored row fills the fields (NULL cells marked, their fields at the initial value); one the
    // form cannot show exactly, or an index past the rows, empties them with its sentence.
    void choosingARowFillsOrRefusesTheFields() {
        Forms forms;
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QTRY_VERIFY(model.records() && !model.busy());

        model.select(1);
        QCOMPARE(model.error(), std::nullopt);
        QCOMPARE(model.nulls(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("c")}));
        QCOMPARE(model.values().value(QStringLiteral("a")), PluginInspectorValue::number(5));
        QCOMPARE(model.numberDrafts().value(QStringLiteral("b")), QStringLiteral("2.5"));
        QCOMPARE(model.values().value(QStringLiteral("done")), PluginInspectorValue::boolean(true));

        const struct {
            qsizetype index;
            QString error;
        } refusals[] = {
            {2, QStringLiteral("Checkbox requires stored 0 or 1.")},
            {3, QStringLiteral("Record no longer available.")},
        };
        for (const auto& refusal : refusals) {
            model.select(0);
            QVERIFY(!model.values().isEmpty());
            model.select(refusal.index);
            QCOMPARE(model.selected(), refusal.index);
            QCOMPARE(model.error(), std::optional<QString>(refusal.error));
            QVERIFY(model.values().isEmpty());
            QVERIFY(model.numberDrafts().isEmpty());
            QVERIFY(model.nulls().isEmpty());
            // With nothing to write, nothing is prepared.
            model.prepare(QStringLiteral("update"));
            QVERIFY(!model.busy());
        }
    }

    // A field declared to hold integers shows its number without a fraction, the initial value as
    // the stored one, and writes it back as the integer; a real field keeps its fraction digit.
    void anIntegerFieldShowsItsNumberWhole() {
        Forms forms("INSERT INTO items VALUES (1, 'one', 8, 8, NULL, 0);", true);
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.records(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(model.numberDrafts().value(QStringLiteral("a")), QStringLiteral("5"));
        model.select(0);
        QCOMPARE(model.numberDrafts(), (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("8")},
                                                              {QStringLiteral("b"), QStringLiteral("8.0")},
                                                              {QStringLiteral("c"), QStringLiteral("0.0")}}));
        model.prepare(QStringLiteral("update"));
        QTRY_VERIFY(model.reviewShown());
        const QList<PluginSQLValue> parameters = model.review().plan()->statements.front().parameters;
        QCOMPARE(parameters.at(1), (PluginSQLValue{QStringLiteral("integer"), QByteArray("8")}));
        QCOMPARE(parameters.at(2), (PluginSQLValue{QStringLiteral("real"), QByteArray("8.0")}));
    }

    // A number text is read whole in the C locale; nothing is trimmed.
    void numberDraftsAreReadWholeWithoutTrimming() {
        const struct {
            const char* draft;
            std::optional<double> number;
        } cases[] = {
            {"2.5", 2.5}, {"-1e-300", -1e-300}, {"123456.789", 123456.789}, {"", std::nullopt},
            {" 5", std::nullopt}, {"\t5", std::nullopt}, {"5 ", std::nullopt}, {"5,5", std::nullopt},
            {"five", std::nullopt},
        };
        for (const auto& test : cases)
            QCOMPARE(readNumberDraft(QString::fromUtf8(test.draft), NumberDraftReading::exact), test.number);
    }

    // A number text that does not read stops the preparation with the field's label; a field
    // marked NULL is not read at all, and its entered value comes back when the mark goes.
    void aBadNumberStopsThePreparationUnlessTheFieldIsNull() {
        Forms forms;
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QTRY_VERIFY(model.records() && !model.busy());
        model.select(0);
        QMap<QString, QString> drafts = model.numberDrafts();
        drafts[QStringLiteral("a")] = QStringLiteral(" 1");
        model.editNumberDrafts(drafts);
        model.prepare(QStringLiteral("update"));
        QVERIFY(!model.busy());
        QCOMPARE(model.error(), std::optional<QString>(QStringLiteral("Enter a valid number for \"\u2068A\u2069\".")));

        model.setNull(QStringLiteral("a"), true);
        QCOMPARE(model.numberDrafts().value(QStringLiteral("a")), QStringLiteral(" 1"));
        model.prepare(QStringLiteral("update"));
        QVERIFY(model.busy());
        QCOMPARE(model.error(), std::nullopt);
        QTRY_VERIFY(model.reviewShown());
        QVERIFY(!model.busy());
        const PluginJobPlan plan = *model.review().plan();
        QCOMPARE(plan.statements.size(), 1);
        QCOMPARE(plan.statements.front().parameters.at(1).type, QStringLiteral("null"));
        QVERIFY(model.review().preparedOnly());

        // Any edit drops the plan under review.
        model.setNull(QStringLiteral("a"), false);
        QVERIFY(!model.review().plan());
        QCOMPARE(model.numberDrafts().value(QStringLiteral("a")), QStringLiteral(" 1"));
    }

    // Changing only the text of a row whose reals hold 0.1, 1e-300 and 123456.789 commits one
    // row change and leaves every real bit for bit as it was; closing the review after the save
    // reloads and chooses a new record.
    void anEditedTextCommitsAndLeavesTheRealsBitIdentical() {
        Forms forms;
        const QByteArray reals = "SELECT quote(a) || ' ' || quote(b) || ' ' || quote(c) FROM items WHERE id = 1";
        const QString before = valueOf(forms.path, reals);
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QTRY_VERIFY(model.records() && !model.busy());
        model.select(0);
        QCOMPARE(model.numberDrafts().value(QStringLiteral("b")), QStringLiteral("1e-300"));
        PluginInspectorValues values = model.values();
        values[QStringLiteral("name")] = PluginInspectorValue::text(QStringLiteral("renamed"));
        model.editValues(values);
        model.prepare(QStringLiteral("update"));
        QTRY_VERIFY(model.reviewShown());
        QCOMPARE(model.review().plan()->result.title, QStringLiteral("Review update: items"));

        model.review().commit(model.review().plan()->id);
        QTRY_VERIFY(!model.review().busy());
        QVERIFY2(!model.review().error(), qPrintable(model.review().error().value_or(QString())));
        QCOMPARE(model.review().state(), PluginJobState::succeeded);
        QCOMPARE(model.review().committed()->changedRows, 1);
        QCOMPARE(valueOf(forms.path, "SELECT name FROM items WHERE id = 1"), QStringLiteral("renamed"));
        QCOMPARE(valueOf(forms.path, reals), before);

        model.reviewClosed();
        QVERIFY(!model.reviewShown());
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.selected(), -1);
        QCOMPARE(model.records()->data.rows.at(0).at(1).value.value_or(QByteArray()), QByteArray("renamed"));
    }

    // A row another connection changes after the review makes the save fail; nothing changes.
    void aRowChangedAfterTheReviewIsNotSaved() {
        Forms forms;
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        QTRY_VERIFY(model.records() && !model.busy());
        model.select(0);
        PluginInspectorValues values = model.values();
        values[QStringLiteral("name")] = PluginInspectorValue::text(QStringLiteral("mine"));
        model.editValues(values);
        model.prepare(QStringLiteral("update"));
        QTRY_VERIFY(model.reviewShown());

        runSQL(forms.path, "UPDATE items SET name = 'theirs' WHERE id = 1;");
        model.review().commit(model.review().plan()->id);
        QTRY_VERIFY(!model.review().busy());
        QCOMPARE(model.review().state(), PluginJobState::failed);
        QCOMPARE(model.review().error(),
                 std::optional<QString>(QStringLiteral("The database changed after job review. Generate a new plan.")));
        QCOMPARE(valueOf(forms.path, "SELECT name FROM items WHERE id = 1"), QStringLiteral("theirs"));
        QCOMPARE(valueOf(forms.path, "SELECT count(*) FROM items"), QStringLiteral("3"));

        // A failed save still counts as attempted: closing the review reloads.
        model.reviewClosed();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.records()->data.rows.at(0).at(1).value.value_or(QByteArray()), QByteArray("theirs"));
    }

    // Closing while a load or a preparation runs publishes nothing and leaves nothing kept by
    // the manager: not when the close stops the call, nor when the call had already finished and
    // only its answer was still on its way to the model.
    void closingDropsLateResults() {
        Forms forms;
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        forms.open(model);
        model.close();
        QVERIFY(!model.busy());
        QTRY_VERIFY(forms.nothingKept());
        QVERIFY(!model.records());

        forms.open(model);
        // The event loop does not run here, so the finished load's answer waits for it.
        QVERIFY(forms.waitOnManager([&] { return !forms.core().recordReads.empty(); }));
        model.close();
        QTRY_VERIFY(forms.nothingKept());
        QVERIFY(handlePostedEvents());
        QVERIFY(!model.records());
        QVERIFY(!model.busy());

        forms.open(model);
        QTRY_VERIFY(model.records() && !model.busy());
        model.prepare(QStringLiteral("insert"));
        QVERIFY(model.busy());
        QVERIFY(forms.waitOnManager([&] { return !forms.core().jobDrafts.empty(); }));
        const std::int64_t generation = model.generation();
        model.close();
        QCOMPARE(model.generation(), generation + 1);
        QTRY_VERIFY(forms.nothingKept());
        QVERIFY(handlePostedEvents());
        QVERIFY(!model.reviewShown());
        QVERIFY(!model.review().plan());
        QVERIFY(model.values().isEmpty());
        QVERIFY(!model.request());
    }

    // A failed load shows the manager's sentence; nothing is loaded.
    void aFailedLoadShowsItsSentence() {
        Forms forms;
        PluginRecordFormModel model(forms.shared(), forms.snapshots);
        model.setRequest(PluginRecordFormModel::Request{plugin, QStringLiteral("desk"), QStringLiteral("other"),
                                                        forms.database});
        model.reload();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.error(), std::optional<QString>(QStringLiteral("Record form unavailable.")));
        QVERIFY(!model.records());
    }
};

ORVIK_QTEST_MAIN(PluginRecordFormModelTest)
#include "tst_pluginrecordformmodel.moc"
