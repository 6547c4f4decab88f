#include "Orvik/Kit/FileManager.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/History/HistoryView.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Jobs/PluginJobModelProbe.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

PluginSQLValue value(const char* type, std::optional<QByteArray> payload) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(payload)};
}

InstalledJob job(const QString& mode, QList<PluginInspectorField> fields = {}) {
    PluginJob declared;
    declared.id = QStringLiteral("tidy");
    declared.title = mode == u"write" ? QStringLiteral("Tidy <b>names</b>") : QStringLiteral("Count rows");
    declared.mode = mode;
    declared.snapshotBeforeRun = mode == u"write";
    if (!fields.isEmpty())
        declared.fields = std::move(fields);
    return InstalledJob{QStringLiteral("com.example.tidy"), QStringLiteral("Tidy"), declared};
}

QList<PluginInspectorField> jobFields() {
    PluginInspectorField name;
    name.id = QStringLiteral("prefix");
    name.type = QStringLiteral("text");
    name.label = QStringLiteral("Prefix");
    name.initialValue = PluginInspectorValue::text(QStringLiteral("Mr"));
    PluginInspectorField limit;
    limit.id = QStringLiteral("limit");
    limit.type = QStringLiteral("number");
    limit.label = QStringLiteral("Limit");
    limit.initialValue = PluginInspectorValue::number(5);
    limit.integer = true;
    return {name, limit};
}

PluginJobPlan statementPlan() {
    PluginJobPlan plan;
    plan.id = QUuid::createUuid();
    plan.result = PluginJobResult{QStringLiteral("Names to tidy"), QStringLiteral("3 names have spaces around them."),
                                  {{QStringLiteral("table"), QStringLiteral("contacts")}}};
    plan.statements = {
        PluginMutation{QStringLiteral("UPDATE contacts SET name = trim(name) WHERE id = ?"),
                       {value("integer", "7")}, 1},
        PluginMutation{QStringLiteral("UPDATE contacts SET note = ?, name = ? WHERE id IN (8, 9)"),
                       {value("null", std::nullopt), value("text", "a | b")}, 2},
    };
    return plan;
}

PluginJobPlan replacementPlan() {
    PluginJobPlan plan;
    plan.id = QUuid::createUuid();
    PluginBulkDraft draft;
    PluginBulkReview& review = draft.review;
    review.table = QStringLiteral("totals");
    review.columns = {QStringLiteral("region"), QStringLiteral("amount")};
    review.sql = QStringLiteral("SELECT region, sum(amount) FROM sales WHERE year = ? GROUP BY region");
    review.parameters = {value("integer", "2026")};
    review.removedRows = 1200;
    review.insertedRows = 250000;
    review.preview.columns = review.columns;
    review.preview.rows = {{value("text", "North"), value("real", "1520.5")},
                           {value("text", "South\nline two\nline three\nline four\nline five\nline six"),
                            value("null", std::nullopt)}};
    plan.bulk = std::move(draft);
    return plan;
}

// A panel in a window, over a model whose manager answers nothing it is not asked.
struct Panel {
    ManagerRoots roots;
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    PluginJobModel model{manager, nullptr};
    QWidget window;
    PluginJobView* view;

    explicit Panel(bool embedded = false) {
        // The panels below stand in an unlocked window, unless a test locks it.
        model.setWritable(true);
        window.resize(760, 980);
        view = new PluginJobView(model, embedded, &window);
        if (embedded)
            view->move(0, 0);
        window.show();
        if (!embedded)
            view->open();
        else
            view->show();
    }
    PluginJobModelProbe probe() { return PluginJobModelProbe(model); }
    void load(const InstalledJob& item) { model.open(item, nullptr, std::nullopt); }
};

// A sample plugin from the documentation, enabled and run by the real runner, beside a database
// file made by a script.
struct Sample {
    SampleManager samples;
    bool enabled;
    QString path = samples.folder().filePath(QStringLiteral("main.sqlite"));
    std::shared_ptr<PluginManager> manager{std::shared_ptr<PluginManager>(), &samples.manager()};

    Sample(const QString& example, const QString& plugin, const char* script)
        : samples{example}, enabled(samples.enable(plugin).value_or(InstalledPlugin{}).enabled) {
        runSQL(path, script);
    }
    // The plugin's job `id`, as the manager lists it.
    std::optional<InstalledJob> job(const QString& id) {
        for (const InstalledJob& listed : finishedResult(manager->jobs()))
            if (listed.job.id == id)
                return listed;
        return std::nullopt;
    }
};

// The sample contacts plugin over a table of contacts holding `rows`.
Sample contactsSample(const char* rows) {
    return Sample(QStringLiteral("contacts"), QStringLiteral("com.example.contacts"),
                  (QByteArray("CREATE TABLE contacts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL,"
                              " active INTEGER NOT NULL);") + rows).constData());
}

// The button of the open save question titled `text`.
QPushButton* answer(PluginJobView& view, const QString& text) {
    if (QMessageBox* box = view.confirmation())
        for (QAbstractButton* candidate : box->buttons())
            if (candidate->text() == text)
                return qobject_cast<QPushButton*>(candidate);
    return nullptr;
}

// Whether `button` is shown in its panel.
bool shown(QPushButton* button) {
    return button->isVisibleTo(button->window());
}

} // namespace

class PluginJobViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // A read job: the read-only note and no write note, "Run" before a run and "Run Again" after
    // any; a write job: "Preview Changes" in every state. While busy, "Cancel" takes the run
    // button's place and the fields are disabled.
    void buttonsAndNotesFollowTheJobAndItsState() {
        Panel panel;
        QCOMPARE(panel.view->titleLabel()->text(), QStringLiteral("Job"));
        QVERIFY(!panel.view->fieldsArea()->isVisibleTo(panel.view));
        struct Case {
            const char* mode;
            PluginJobState state;
            const char* run; // empty: no run button, "Cancel" instead
        };
        const Case cases[] = {
            {"read", PluginJobState::idle, "Run"},
            {"read", PluginJobState::running, ""},
            {"read", PluginJobState::succeeded, "Run Again"},
            {"read", PluginJobState::failed, "Run Again"},
            {"read", PluginJobState::cancelled, "Run Again"},
            {"write", PluginJobState::idle, "Preview Changes"},
            {"write", PluginJobState::review, "Preview Changes"},
            {"write", PluginJobState::saving, ""},
            {"write", PluginJobState::failed, "Preview Changes"},
        };
        for (const Case& entry : cases) {
            const QString mode = QString::fromUtf8(entry.mode);
            panel.load(job(mode, jobFields()));
            panel.probe().state(entry.state);
            const bool busy = *entry.run == 0;
            const QByteArray what = QByteArray(entry.mode) + ' ' + stateText(entry.state).toUtf8();
            QVERIFY2(shown(panel.view->cancelButton()) == busy, what);
            QVERIFY2(shown(panel.view->runButton()) == !busy, what);
            if (!busy)
                QCOMPARE(panel.view->runButton()->text(), QString::fromUtf8(entry.run));
            QVERIFY2(panel.view->fieldsArea()->isEnabled() == !busy, what);
            QCOMPARE(panel.view->statusLabel()->text(), stateText(entry.state));
            QCOMPARE(panel.view->statusLabel()->accessibleName(), QStringLiteral("Job status: ") + stateText(entry.state));
            QCOMPARE(panel.view->writeNoteLabel()->isVisibleTo(panel.view), mode == u"write");
            QCOMPARE(panel.view->noteLabel()->text(),
                     mode == u"write" ? QStringLiteral("Preview changes first. Saving requires an unlocked database.")
                                      : QStringLiteral("Read-only • Runs only when requested • Stops when this panel "
                                                       "closes"));
            QVERIFY2(shown(panel.view->doneButton()), what);
        }
        QCOMPARE(panel.view->titleLabel()->text(), QStringLiteral("\u2068Tidy <b>names</b>\u2069"));
        QCOMPARE(panel.view->titleLabel()->textFormat(), Qt::PlainText);

        // A plan prepared elsewhere is reviewed without a run button.
        panel.model.openPlan(statementPlan(), QStringLiteral("Review update: contacts"));
        QCOMPARE(panel.view->titleLabel()->text(), QStringLiteral("\u2068Review update: contacts\u2069"));
        QVERIFY(!shown(panel.view->runButton()));
        QVERIFY(shown(panel.view->saveButton()));
    }

    // The fields edit the model through its two maps; an edit during review drops the plan, and
    // the panel shows the job with its fields, a whole number of an integer field without a
    // fraction.
    void fieldsEditTheModel() {
        Panel panel;
        panel.load(job(QStringLiteral("write"), jobFields()));
        QVERIFY(panel.view->fieldsArea()->isVisibleTo(panel.view));
        auto* limit = panel.view->fieldsView()->findChild<QLineEdit*>(QStringLiteral("limit"));
        QCOMPARE(limit->text(), QStringLiteral("5"));
        saveScreenshot(panel.view, QStringLiteral("plugin-job-fields.png"));

        panel.probe().plan(statementPlan()).state(PluginJobState::review);
        QVERIFY(shown(panel.view->saveButton()));
        QTest::keyClicks(limit, QStringLiteral("0"));
        QCOMPARE(panel.model.numberDrafts().value(QStringLiteral("limit")), QStringLiteral("50"));
        QVERIFY(!panel.model.plan());
        QCOMPARE(panel.view->statusLabel()->text(), QStringLiteral("Ready"));
        QVERIFY(!shown(panel.view->saveButton()));
        QVERIFY(panel.view->outputTexts().isEmpty());
    }

    // Running: the job's progress as plain counts, the log lines with their levels, staged rows
    // with digit grouping; without a count, an indeterminate indicator.
    void runningShowsProgressAndLog() {
        Panel panel;
        panel.load(job(QStringLiteral("write"), jobFields()));
        panel.probe().state(PluginJobState::running);
        QVERIFY(!panel.view->progressBar()->isVisibleTo(panel.view));
        QVERIFY(!panel.view->stagedLabel()->isVisibleTo(panel.view));
        panel.probe()
            .progress(1500, 2000)
            .staged(12345)
            .log(QStringLiteral("info"), QStringLiteral("Reading contacts"))
            .log(QStringLiteral("warning"), QStringLiteral("Row 12 has <no> name"))
            .log(std::nullopt, QStringLiteral("No level"))
            .log(QStringLiteral("error"), std::nullopt);
        QCOMPARE(panel.view->progressLabel()->text(), QStringLiteral("1500 of 2000"));
        QCOMPARE(panel.view->progressBar()->value(), 1500);
        QCOMPARE(panel.view->progressBar()->maximum(), 2000);
        QCOMPARE(panel.view->stagedLabel()->text(), QStringLiteral("12,345 result rows staged on disk"));
        QCOMPARE(panel.view->outputTexts(),
                 QStringList({QStringLiteral("Info: \u2068Reading contacts\u2069"),
                              QStringLiteral("Warning: \u2068Row 12 has <no> name\u2069"),
                              QStringLiteral("Info: \u2068No level\u2069"), QStringLiteral("Error: ")}));
        QVERIFY(!panel.view->fieldsArea()->isEnabled());
        saveScreenshot(panel.view, QStringLiteral("plugin-job-running.png"));
        QCOMPARE(PluginJobView::logLine(QStringLiteral("dEBUG notice"), QStringLiteral("x")),
                 QStringLiteral("Debug Notice: \u2068x\u2069"));
    }

    // A statement plan: its count and expected changes, each statement numbered with its bound
    // values in one selectable area, then the result with its metadata sorted by key.
    void reviewingStatements() {
        Panel panel;
        panel.load(job(QStringLiteral("write")));
        PluginJobPlan plan = statementPlan();
        plan.result.metadata = {{QStringLiteral("zeta"), QStringLiteral("last")},
                                {QStringLiteral("alpha"), QStringLiteral("first")}};
        panel.probe().plan(plan).result(plan.result).state(PluginJobState::review);
        QCOMPARE(panel.view->outputTexts(),
                 QStringList({QStringLiteral("2 statements · 3 expected row changes"),
                              QStringLiteral("1. UPDATE contacts SET name = trim(name) WHERE id = ?\n"
                                             "Bound values: integer: \u20687\u2069\n\n"
                                             "2. UPDATE contacts SET note = ?, name = ? WHERE id IN (8, 9)\n"
                                             "Bound values: null: NULL | text: \u2068a | b\u2069"),
                              isolatedPluginText(QStringLiteral("Names to tidy")),
                              isolatedPluginText(QStringLiteral("3 names have spaces around them.")),
                              QStringLiteral("\u2068alpha\u2069: \u2068first\u2069"),
                              QStringLiteral("\u2068zeta\u2069: \u2068last\u2069")}));
        auto* statements = panel.view->findChild<QPlainTextEdit*>(QStringLiteral("jobStatements"));
        QVERIFY(statements && statements->isReadOnly());
        QVERIFY(statements->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(shown(panel.view->saveButton()));
        QVERIFY(!shown(panel.view->continueButton()));
        saveScreenshot(panel.view, QStringLiteral("plugin-job-review-statements.png"));

        // A statement naming a table with a right-to-left override keeps the rest of its line in
        // order: the name stands isolated with its characters kept.
        const QString name = QStringLiteral("abc\u202Edef");
        plan.statements = {PluginMutation{QStringLiteral("DELETE FROM \"%1\" WHERE id = ?").arg(name),
                                          {value("integer", "7")}, 1}};
        panel.probe().plan(plan).result(plan.result).state(PluginJobState::review);
        const QString area = panel.view->outputTexts().value(1);
        QVERIFY2(area.startsWith(QStringLiteral("1. DELETE FROM \u2068\"%1\"\u2069 WHERE id = ?").arg(name)),
                 qPrintable(area));
        QVERIFY2(!test::directionFault(area, {u'"' + name + u'"'}), qPrintable(area));
        // A copy gives the statement as the plugin wrote it.
        statements = panel.view->findChild<QPlainTextEdit*>(QStringLiteral("jobStatements"));
        statements->selectAll();
        QGuiApplication::clipboard()->clear();
        statements->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("1. DELETE FROM \"%1\" WHERE id = ?\nBound values: integer: \u20687\u2069").arg(name));
    }

    // A table replacement: its counts with digit grouping, the query with its values, the columns
    // and preview rows of at most four lines; then saving it, first the snapshot, then the rows.
    void reviewingAndSavingATableReplacement() {
        Panel panel;
        panel.load(job(QStringLiteral("write")));
        panel.probe().plan(replacementPlan()).state(PluginJobState::review);
        const QStringList texts = panel.view->outputTexts();
        QCOMPARE(texts.mid(0, 4),
                 QStringList({QStringLiteral("Replace all rows in \"\u2068totals\u2069\""),
                              QStringLiteral("Delete 1,200 existing rows and insert 250,000 staged rows in one "
                                             "transaction."),
                              QStringLiteral("SELECT region, sum(amount) FROM sales WHERE year = ? GROUP BY region\n"
                                             "Bound values: integer: \u20682026\u2069"),
                              QStringLiteral("Columns: \u2068region\u2069 | \u2068amount\u2069")}));
        QCOMPARE(texts.value(4), QStringLiteral("text: \u2068North\u2069 | real: \u20681520.5\u2069"));
        QCOMPARE(texts.value(6), QStringLiteral("Showing 2 preview rows. The complete staged result will be saved; the "
                                                "query will not run again."));
        QCOMPARE(texts.size(), 7);
        for (QLabel* label : panel.view->findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("text: \u2068South"))) {
                // Held to four lines, as the sheets hold any label to a number of lines.
                QLabel fourLines;
                fourLines.setFont(label->font());
                fourLines.setWordWrap(true);
                limitLines(&fourLines, 4);
                QCOMPARE(label->maximumHeight(), fourLines.maximumHeight());
            }
        saveScreenshot(panel.view, QStringLiteral("plugin-job-review-replacement.png"));

        // Saving, first match wins: the snapshot being prepared, its pages, then the staged rows.
        panel.probe().state(PluginJobState::saving);
        QVERIFY(panel.view->savingLabel()->isVisibleTo(panel.view));
        QCOMPARE(panel.view->savingLabel()->text(), QStringLiteral("Preparing recovery snapshot…"));
        QCOMPARE(panel.view->savingBar()->maximum(), 0);
        QVERIFY(!shown(panel.view->saveButton()) && shown(panel.view->cancelButton()));
        panel.probe().snapshot(SnapshotProgress{0, 0});
        QCOMPARE(panel.view->savingLabel()->text(), QStringLiteral("Snapshot: 0 / 0 pages"));
        QCOMPARE(panel.view->savingBar()->maximum(), 1);
        panel.probe().snapshot(SnapshotProgress{1500, 3000});
        QCOMPARE(panel.view->savingLabel()->text(), QStringLiteral("Snapshot: 1500 / 3000 pages"));
        QVERIFY(!panel.view->cancellingLabel()->isVisibleTo(panel.view));
        panel.probe().saved(1500).cancelling(true);
        QCOMPARE(panel.view->savingLabel()->text(), QStringLiteral("Saving staged result: 1,500 / 250,000 rows"));
        QCOMPARE(panel.view->savingBar()->maximum(), 250000);
        QVERIFY(panel.view->cancellingLabel()->isVisibleTo(panel.view));
    }

    // Saved: the count as a plain integer; failed: the error in red, selectable.
    void savedAndFailed() {
        Panel panel;
        panel.load(job(QStringLiteral("write")));
        panel.probe().committed(1234).state(PluginJobState::succeeded);
        QCOMPARE(panel.view->outputTexts(), QStringList{QStringLiteral("Saved 1234 row changes.")});
        QCOMPARE(panel.view->runButton()->text(), QStringLiteral("Preview Changes"));
        QVERIFY(!panel.view->revealButton());

        panel.model.invalidateInput();
        panel.probe()
            .log(QStringLiteral("info"), QStringLiteral("Checked 40 contacts"))
            .error(QStringLiteral("The database session is closed or replaced."))
            .state(PluginJobState::failed);
        QVERIFY(panel.view->errorLabel()->isVisibleTo(panel.view));
        QCOMPARE(panel.view->errorLabel()->text(), QStringLiteral("The database session is closed or replaced."));
        QVERIFY(panel.view->errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(panel.view->statusLabel()->text(), QStringLiteral("Failed"));
        saveScreenshot(panel.view, QStringLiteral("plugin-job-failed.png"));
    }

    // A plan without changes: "No changes to save." and nothing to save; only an embedded panel
    // offers to continue, and it neither runs, closes on Escape nor lets the fields be edited.
    void aPlanWithoutChanges() {
        for (const bool embedded : {false, true}) {
            Panel panel(embedded);
            panel.load(job(QStringLiteral("write"), jobFields()));
            PluginJobPlan empty;
            empty.id = QUuid::createUuid();
            panel.probe().plan(empty).state(PluginJobState::review);
            QCOMPARE(panel.view->outputTexts(), QStringList({QStringLiteral("0 statements · 0 expected row changes"),
                                                             QStringLiteral("No changes to save.")}));
            QVERIFY(!shown(panel.view->saveButton()));
            QCOMPARE(shown(panel.view->continueButton()), embedded);
            QCOMPARE(shown(panel.view->runButton()), !embedded);
            QCOMPARE(shown(panel.view->doneButton()), !embedded);
            QCOMPARE(panel.view->fieldsArea()->isEnabled(), !embedded);
            if (embedded) {
                QTest::keyClick(panel.view, Qt::Key_Escape);
                QVERIFY(panel.view->isVisible());
                QVERIFY(panel.model.item());
            }
        }
    }

    // "Done" closes the model and the sheet.
    void doneClosesTheModelAndTheSheet() {
        Panel panel;
        panel.load(job(QStringLiteral("read")));
        panel.probe().result(PluginJobResult{QStringLiteral("Rows"), QStringLiteral("12"), {}}).state(
            PluginJobState::succeeded);
        QTest::mouseClick(panel.view->doneButton(), Qt::LeftButton);
        QVERIFY(!panel.view->isVisible());
        QVERIFY(!panel.model.item());
        QCOMPARE(panel.model.state(), PluginJobState::idle);
    }

    // The question saves the plan that was on screen when it opened, and nothing once another plan
    // took its place; "Cancel" saves nothing.
    void theQuestionSavesOnlyThePlanItWasAskedAbout() {
        enum Answer { save, cancel, saveAfterReplacing };
        for (const Answer answer : {cancel, saveAfterReplacing, save}) {
            Panel panel;
            panel.load(job(QStringLiteral("write")));
            panel.probe().plan(statementPlan()).state(PluginJobState::review);
            QTest::mouseClick(panel.view->saveButton(), Qt::LeftButton);
            QMessageBox* box = panel.view->confirmation();
            QVERIFY(box);
            QCOMPARE(box->text(), QStringLiteral("Save reviewed changes?"));
            QVERIFY(box->informativeText().startsWith(QStringLiteral("Orvik will reserve the database for writing")));
            // Another press while the question is up asks nothing more.
            panel.view->saveButton()->click();
            QCOMPARE(panel.view->confirmation(), box);
            QCOMPARE(panel.view->findChildren<QMessageBox*>().size(), 1);
            if (answer == saveAfterReplacing)
                panel.probe().plan(statementPlan());
            QPushButton* chosen = ::answer(*panel.view, answer == cancel ? QStringLiteral("Cancel")
                                                                         : QStringLiteral("Create Snapshot and Save"));
            QVERIFY(chosen);
            QTest::mouseClick(chosen, Qt::LeftButton);
            QTRY_VERIFY(!panel.view->confirmation());
            // Only an accepted commit marks the model as having tried to write.
            QCOMPARE(panel.model.attemptedWrite(), answer == save);
            QCOMPARE(panel.model.state() == PluginJobState::review, answer != save);
        }
    }

    // The sample integrity job, run by the real runner, counts the rows of every table of twenty
    // (more than one call each would allow, and more than a job result lists) and reports its
    // progress before each batch it counts: once it has completed, its bar is full, and what it
    // says covers every table. Beside a full-text table, which plugins cannot read, it counts the
    // tables that hold that table's data and completes the same way, and what it shows names the
    // table it could not count.
    void aCompletedJobShowsItsBarFull() {
        QByteArray twenty;
        for (int table = 1; table <= 20; ++table)
            twenty += "CREATE TABLE t" + QByteArray::number(table) + "(x); INSERT INTO t" + QByteArray::number(table) +
                      " VALUES (" + QByteArray::number(table) + ");";
        struct Case {
            QByteArray script;
            int tables;
            // The rows the job counts, read on a connection of the test's own.
            const char* rows;
            // What the job says, its rows filling "%1".
            const char* text;
        };
        const Case cases[] = {
            {twenty, 20, "SELECT 20", "%1 rows"},
            {twenty + "CREATE VIRTUAL TABLE f USING fts5(body, content=''); INSERT INTO f(rowid, body) VALUES (1, 'a');",
             25,
             "SELECT 20 + (SELECT count(*) FROM f_data) + (SELECT count(*) FROM f_idx) + "
             "(SELECT count(*) FROM f_docsize) + (SELECT count(*) FROM f_config)",
             "%1 rows\nThe table f cannot be counted."},
        };
        for (const Case& c : cases) {
            Sample sample(QStringLiteral("integrity-job"), QStringLiteral("com.example.integrity-job"), c.script.constData());
            QVERIFY(sample.enabled);
            const QString rows = firstValue(sample.path, c.rows);
            const auto database = std::make_shared<PluginDatabase>(sample.path);
            finishedResult(database->prepare());
            const std::optional<InstalledJob> count = sample.job(QStringLiteral("count-all"));
            QVERIFY(count);

            PluginJobModel model(sample.manager, nullptr);
            QWidget window;
            window.resize(760, 980);
            window.show();
            auto* view = new PluginJobView(model, false, &window);
            model.open(*count, database, std::nullopt);
            view->open();
            QVERIFY(QTest::qWaitForWindowExposed(view));
            QTest::mouseClick(view->runButton(), Qt::LeftButton);
            QTRY_VERIFY(!model.busy());
            QVERIFY2(model.result(), qPrintable(model.error().value_or(QString())));
            QCOMPARE(view->statusLabel()->text(), QStringLiteral("Completed"));
            QVERIFY(view->progressBar()->isVisibleTo(view));
            QCOMPARE(view->progressLabel()->text(), QStringLiteral("%1 of %1").arg(c.tables));
            QCOMPARE(view->progressBar()->maximum(), c.tables);
            QCOMPARE(view->progressBar()->value(), c.tables);
            const QString text = QString::fromUtf8(c.text).arg(rows);
            QCOMPARE(model.result()->text, text);
            QVERIFY(view->outputTexts().contains(isolatedPluginLines(text)));
            QCOMPARE(model.result()->metadata.size(), 16);
            for (const PluginJobEvent& log : model.logs())
                QVERIFY2(log.level != QStringLiteral("warning"), qPrintable(log.message.value_or(QString())));
            saveScreenshot(view, c.tables == 20 ? QStringLiteral("plugin-job-completed.png")
                                                : QStringLiteral("plugin-job-uncounted.png"));
        }
    }

    // The sample contacts plugin's write job reviewed in a locked window: the note says saving
    // needs an unlocked database and nothing offers to save. Unlocking while the review is open
    // offers it; locking again takes it back, also from the open confirmation. A commit asked for
    // anyway is still refused, and nothing is written.
    void aLockedWindowOffersNoSave() {
        Sample sample = contactsSample("INSERT INTO contacts VALUES (1, ' Ann Archer', 4.5, 1),"
                                       " (2, 'Bo Berg', NULL, 0);");
        QVERIFY(sample.enabled);
        const QString& path = sample.path;
        const std::optional<InstalledJob> trim = sample.job(QStringLiteral("trim-names"));
        QVERIFY(trim);
        Workspace workspace(test::windowServices(sample.manager));
        workspace.open(path);
        QTRY_VERIFY(workspace.session() && workspace.schema() && !workspace.busy());
        QVERIFY(!workspace.unlocked());

        PluginJobModel& model = workspace.pluginJob();
        QWidget window;
        window.resize(760, 980);
        window.show();
        auto* view = new PluginJobView(model, false, &window);
        model.open(*trim, workspace.session()->pluginDatabase(), std::nullopt);
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QTest::mouseClick(view->runButton(), Qt::LeftButton);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.plan(), qPrintable(model.error().value_or(QString())));
        QVERIFY(view->noteLabel()->isVisibleTo(view));
        QCOMPARE(view->noteLabel()->text(),
                 QStringLiteral("Preview changes first. Saving requires an unlocked database."));
        QVERIFY(shown(view->saveButton()));
        QVERIFY(!view->saveButton()->isEnabled());
        saveScreenshot(view, QStringLiteral("plugin-job-locked.png"));

        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        QVERIFY(view->saveButton()->isEnabled());
        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        QPushButton* save = answer(*view, QStringLiteral("Create Snapshot and Save"));
        QVERIFY(save && save->isEnabled());

        workspace.toggleLock();
        QTRY_VERIFY(!workspace.unlocked() && !workspace.writing());
        QVERIFY(!save->isEnabled());
        QVERIFY(!view->saveButton()->isEnabled());
        saveScreenshot(view->confirmation(), QStringLiteral("plugin-job-locked-confirmation.png"));

        // The commit itself refuses a locked window, the last guard.
        model.commit(model.plan()->id);
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.state(), PluginJobState::failed);
        QCOMPARE(model.error(), std::optional<QString>(QStringLiteral("Unlock Orvik to make changes.")));
        QCOMPARE(valueOf(path, "SELECT group_concat(name, '/') FROM contacts"),
                 QStringLiteral(" Ann Archer/Bo Berg"));
        QTest::mouseClick(answer(*view, QStringLiteral("Cancel")), Qt::LeftButton);
        QTRY_VERIFY(!view->confirmation());
        view->reject();
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    // The sample contacts plugin's write job, run by the real runner: previewed, reviewed and saved
    // through the panel behind a recovery snapshot, recorded as committed in the edit history, and
    // its snapshot's folder handed to the file manager.
    void savesAWriteJobBehindARecoverySnapshot() {
        Sample sample = contactsSample("INSERT INTO contacts VALUES (1, ' Ann Archer', 4.5, 1),"
                                       " (2, 'Bo Berg', NULL, 0), (3, 'Cy Cole  ', 12.25, 1);");
        QVERIFY(sample.enabled);
        const QString& path = sample.path;
        const std::shared_ptr<PluginManager>& manager = sample.manager;
        const auto database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
        const auto snapshots =
            std::make_shared<SnapshotService>(sample.samples.folder().filePath(QStringLiteral("snaps")));
        const std::optional<InstalledJob> trim = sample.job(QStringLiteral("trim-names"));
        QVERIFY(trim);

        PluginJobModel model(manager, snapshots);
        model.setWritable(true);
        QWidget window;
        window.resize(760, 980);
        window.show();
        auto* view = new PluginJobView(model, false, &window);
        QList<QUrl> opened;
        view->setOpenURL([&opened](const QUrl& url) {
            opened.append(url);
            return true;
        });
        model.open(*trim, database, std::nullopt);
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QCOMPARE(view->runButton()->text(), QStringLiteral("Preview Changes"));
        QTest::mouseClick(view->runButton(), Qt::LeftButton);
        QTRY_VERIFY(!model.busy());
        QVERIFY2(model.plan(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(view->statusLabel()->text(), QStringLiteral("Review Changes"));
        QCOMPARE(view->outputTexts().value(0), QStringLiteral("2 statements · 2 expected row changes"));
        QCOMPARE(view->outputTexts().value(1),
                 QStringLiteral("1. UPDATE contacts SET name = ? WHERE id = ? AND name = ?\n"
                                "Bound values: text: \u2068Ann Archer\u2069 | integer: \u20681\u2069 | "
                                "text: \u2068 Ann Archer\u2069\n\n"
                                "2. UPDATE contacts SET name = ? WHERE id = ? AND name = ?\n"
                                "Bound values: text: \u2068Cy Cole\u2069 | integer: \u20683\u2069 | "
                                "text: \u2068Cy Cole  \u2069"));
        QCOMPARE(valueOf(path, "SELECT group_concat(name, '/') FROM contacts"),
                 QStringLiteral(" Ann Archer/Bo Berg/Cy Cole  "));

        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        QPushButton* save = answer(*view, QStringLiteral("Create Snapshot and Save"));
        QVERIFY(save);
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_VERIFY(model.state() != PluginJobState::review && !model.busy());
        QVERIFY2(model.committed(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(view->statusLabel()->text(), QStringLiteral("Completed"));
        QCOMPARE(view->outputTexts().value(0), QStringLiteral("Saved 2 row changes."));
        QCOMPARE(valueOf(path, "SELECT group_concat(name, '/') FROM contacts"),
                 QStringLiteral("Ann Archer/Bo Berg/Cy Cole"));
        QVERIFY(model.attemptedWrite());
        saveScreenshot(view, QStringLiteral("plugin-job-saved.png"));

        // The recovery snapshot holds the names as they were, and its folder is what opens.
        const QString snapshot = model.committed()->snapshot->databasePath();
        QCOMPARE(valueOf(snapshot, "SELECT group_concat(name, '/') FROM contacts"),
                 QStringLiteral(" Ann Archer/Bo Berg/Cy Cole  "));
        QVERIFY(view->revealButton());
        QCOMPARE(view->revealButton()->text(), QStringLiteral("Show Recovery Snapshot in File Manager"));
        QTest::mouseClick(view->revealButton(), Qt::LeftButton);
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(snapshot).absolutePath())});
        // With no file manager to take the folder, the panel says so and shows where it is.
        view->setOpenURL([](const QUrl&) { return false; });
        QTest::mouseClick(view->revealButton(), Qt::LeftButton);
        QMessageBox* none = nullptr;
        for (QMessageBox* box : view->findChildren<QMessageBox*>())
            if (box->text() == noFileManagerText)
                none = box;
        QVERIFY(none);
        QCOMPARE(none->informativeText(), QFileInfo(snapshot).absolutePath());
        delete none;

        PluginHistoryModel history(manager);
        history.open(QFileInfo(path).canonicalFilePath());
        QTRY_VERIFY(!history.busy());
        QCOMPARE(history.entries().size(), 1);
        QCOMPARE(PluginHistoryView::outcomeLabel(history.entries().first().outcome), QStringLiteral("Committed"));

        QTest::mouseClick(view->doneButton(), Qt::LeftButton);
        QVERIFY(!model.item() && !model.committed());
    }
};

ORVIK_QTEST_MAIN(PluginJobViewTest)
#include "tst_pluginjobview.moc"
