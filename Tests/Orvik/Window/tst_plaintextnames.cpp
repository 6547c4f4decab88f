// Names and messages that come from a database or its file name are shown as the characters they
// are, never as markup: a table and a column named <b>x</b>, in a file whose name starts <u>,
// through every window, sheet and message that shows them. The same walk over a table and a column
// named with a right-to-left override, in a file whose name holds one, finds every name that stands
// beside the program's text isolated from it, so the text after it keeps its order, and a file
// name the program suggests without direction controls.
#include "Orvik/Window/WorkspaceView.h"

#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Plugins/Apps/AppCreationView.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/PluginNoticeButton.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/CellPreviewView.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Structure/StructureView.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/ObjectMenu.h"
#include "Orvik/Window/PluginTextProbe.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QApplication>
#include <QBarCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

using namespace orvik;

namespace {

// The names of one walk: a table, its column and its index share `name`; the file is `file`.
struct Names {
    QString name;
    QString file;
    // Whether the walk looks for markup shown as markup, or for names that are not isolated.
    bool markup;

    QString stem() const { return file.section(u'.', 0, 0); }
    QString json() const { return QStringLiteral("{\"%1\": [1]}").arg(name); }

    // The texts whose faults the walk looks for. A direction override may stand in a text shown
    // alone: the names, the file's name, the stored JSON value in its cell and the query's column
    // named by its expression.
    QStringList texts() const {
        if (markup)
            return {name, stem()};
        return {name, file, stem(), json(), u'\'' + stem() + u'\''};
    }

    QByteArray script() const {
        const QString quoted = u'"' + name + u'"';
        return (QStringLiteral("CREATE TABLE %1(id INTEGER PRIMARY KEY, %1 TEXT);"
                               "CREATE UNIQUE INDEX \"%2 ix\" ON %1(%1);"
                               "INSERT INTO %1 VALUES (1, '%2'), (2, '%3');")
                    .arg(quoted, name, json()))
            .toUtf8();
    }
};

} // namespace

Q_DECLARE_METATYPE(Names)

class PlainTextNamesTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    Names names_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;
    QStringList faults_;

    // Every fault of every window on screen.
    QStringList faultsOnScreen() const {
        QStringList faults;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                faults += names_.markup ? test::markupFaults(window, names_.texts())
                                        : test::directionFaults(window, names_.texts());
        // A sheet is a window of its own and a child of the window it belongs to.
        faults.removeDuplicates();
        return faults;
    }

    void look(const char* where) {
        for (const QString& fault : faultsOnScreen())
            faults_.append(QString::fromLatin1(where) + QStringLiteral(": ") + fault);
    }

    void reportFaults() {
        for (const QString& fault : std::as_const(faults_))
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults_.isEmpty(), qPrintable(QStringLiteral("%1 texts shown unsafely").arg(faults_.size())));
    }

    // The database of the current row's names, made once.
    void prepare() {
        QFETCH(Names, names);
        names_ = names;
        path_ = dir_.filePath(names_.file);
        if (!QFileInfo::exists(path_))
            QVERIFY(test::runScript(path_, names_.script().constData()));
    }

    static void addNames() {
        QTest::addColumn<Names>("names");
        QTest::newRow("markup") << Names{QStringLiteral("<b>x</b>"), QStringLiteral("<u>store.sqlite"), true};
        QTest::newRow("direction override")
            << Names{QStringLiteral("abc\u202Edef"), QStringLiteral("store\u202Eold.sqlite"), false};
    }

    WorkspaceView& openView() {
        workspace_ = std::make_unique<Workspace>(test::windowServices());
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1100, 720);
        view_->show();
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(names_.name);
        [&] {
            QTRY_VERIFY(workspace_->schema() && !workspace_->busy() && workspace_->finished() &&
                        workspace_->cachedRow(1));
        }();
        return *view_;
    }

    void showSheet(const std::function<void()>& show, const char* where) {
        show();
        QTRY_VERIFY2(!view_->presentedSheets().isEmpty() && view_->presentedSheets().constFirst()->isVisible(), where);
        QTRY_VERIFY(!workspace_->snapshots().busy() && !workspace_->whatChanged().busy() && !workspace_->transfer().busy());
        look(where);
        view_->presentedSheets().constFirst()->reject();
        QTRY_VERIFY(view_->presentedSheets().isEmpty());
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void cleanup() {
        view_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
            workspace_.reset();
        }
        QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")).remove(QueryModel::historyKey);
        faults_.clear();
    }

    void theWindowAndItsSheetsShowNamesAsTheyAre_data() { addNames(); }
    void theWindowAndItsSheetsShowNamesAsTheyAre() {
        prepare();
        if (QTest::currentTestFailed())
            return;
        const QString& name = names_.name;
        WorkspaceView& view = openView();
        look("data mode");

        BrowseRequest filtered;
        filtered.filters.append(TableFilter(name, FilterOperator::equals, SQLiteValue::text(name)));
        workspace_->setRequest(filtered);
        workspace_->reload();
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
        look("filters");
        workspace_->clearFilters();
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy() && workspace_->cachedRow(1));

        workspace_->cellPreview().setShown(false);
        workspace_->showCellPreview(*workspace_->cachedRow(1), name);
        QTRY_VERIFY(workspace_->cellPreview().shown() && workspace_->cellPreview().title().contains(isolatedName(name)));
        QTRY_VERIFY(!workspace_->cellPreview().busy());
        look("cell preview");
        auto* preview = view.findChild<CellPreviewView*>();
        QVERIFY(preview);
        preview->setFormat(QStringLiteral("JSON Tree"));
        QTRY_VERIFY(preview->treeView()->isVisible());
        look("cell preview tree");
        test::saveScreenshot(preview, QStringLiteral("names-cell-preview-%1.png").arg(QTest::currentDataTag()));
        workspace_->cellPreview().setShown(false);

        workspace_->databaseInfo().setShown(true);
        QTRY_VERIFY(!workspace_->databaseInfo().busy());
        look("database info");
        // Messages that quote a name as the library or the system words it (not isolated there).
        const bool quotesMessages = names_.markup;
        if (quotesMessages) {
            workspace_->databaseInfo().setError(QStringLiteral("Could not read ") + name);
            look("database info error");
        }
        workspace_->databaseInfo().setShown(false);

        // The save panel of a CSV export proposes the table's name as the file's.
        QString proposed;
        workspace_->transfer().chooseDestination = [&proposed](const QString& suggested) {
            proposed = suggested;
            return std::optional<QString>();
        };
        workspace_->transfer().exportRows(ExportFormat::csv, true);
        QVERIFY(!proposed.isEmpty());
        if (test::holdsDirectionControl(proposed))
            faults_.append(QStringLiteral("CSV export: the suggested file name \"%1\" holds a direction control")
                               .arg(proposed));

        const std::pair<const char*, std::function<void()>> sheets[] = {
            {"snapshots", [&] { workspace_->showSnapshots(); }},
            {"what changed", [&] { workspace_->showWhatChanged(); }},
            {"import", [&] { workspace_->transfer().setShown(true); }},
            {"clean up", [&] { workspace_->setCleanupShown(true); }},
            {"reconcile", [&] { workspace_->setReconcileShown(true); }},
        };
        for (const auto& [where, show] : sheets) {
            showSheet(show, where);
            if (QTest::currentTestFailed())
                return;
        }

        workspace_->setMode(WindowMode::structure);
        auto* structure = view.findChild<StructureView*>();
        QVERIFY(structure);
        QTRY_VERIFY(structure->isVisible());
        look("structure");
        test::saveScreenshot(structure, QStringLiteral("names-structure-%1.png").arg(QTest::currentDataTag()));
        for (const QString& action : {QStringLiteral("Rename Column"), QStringLiteral("Create Index")}) {
            structure->choose(action);
            QTRY_VERIFY(structure->sheet() && structure->sheet()->isVisible());
            if (quotesMessages) {
                workspace_->setError(
                    QStringLiteral("That change violates a database constraint. UNIQUE constraint failed: ") + name +
                    u'.' + name);
                QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
            }
            look(qPrintable(action));
            workspace_->setError(std::nullopt);
            structure->sheet()->reject();
            QTRY_VERIFY(!structure->sheet());
        }

        workspace_->setMode(WindowMode::query);
        workspace_->query().setSql(
            QStringLiteral("SELECT \"%1\", '%2' FROM \"%1\"").arg(name, names_.stem()));
        workspace_->query().run();
        QTRY_VERIFY(!workspace_->query().busy() && workspace_->query().count() == 2);
        look("query mode");

        // The prompt of "Delete…" in the sidebar's menu, answered "Cancel".
        workspace_->setMode(WindowMode::data);
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());

        // SQLite's message of a constraint failure quotes the table and its column: a query
        // inserting a taken key, and an edit in the grid giving a row the value of another in the
        // unique column.
        workspace_->setMode(WindowMode::query);
        workspace_->query().setSql(QStringLiteral("INSERT INTO \"%1\"(id) VALUES (1)").arg(name));
        workspace_->query().run();
        QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
        look("constraint alert of a query");
        workspace_->setError(std::nullopt);
        QTRY_VERIFY(!view.errorAlert());
        workspace_->setMode(WindowMode::data);
        QTRY_VERIFY(!workspace_->busy() && workspace_->cachedRow(1));
        workspace_->apply({CellChange{*workspace_->cachedRow(1), name, SQLiteValue::text(name), std::nullopt}},
                          std::nullopt, false);
        QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
        look("constraint alert of an edit");
        workspace_->setError(std::nullopt);
        QTRY_VERIFY(!view.errorAlert() && !workspace_->writing());

        bool asked = false;
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
            asked = true;
            look("delete prompt");
            test::saveScreenshot(QApplication::activeModalWidget(),
                                 QStringLiteral("names-delete-prompt-%1.png").arg(QTest::currentDataTag()));
            QApplication::activeModalWidget()->close();
        });
        dropObject(*workspace_, DatabaseObject{name, QStringLiteral("table"), {}}, &view);
        QVERIFY(asked);
        QVERIFY(workspace_->objects().size() == 1);
        reportFaults();
    }

    // The program's own window of the file: its title, as the desktop shows it with the
    // program's name after it, and its tab.
    void theProgramWindowShowsTheFileNameAsItIs_data() { addNames(); }
    void theProgramWindowShowsTheFileNameAsItIs() {
        prepare();
        if (QTest::currentTestFailed())
            return;
        AppDelegate delegate;
        QStringList openErrors;
        delegate.reportOpenError = [&openErrors](const QString&, const std::exception_ptr& error, OrvikWindow*) {
            openErrors.append(AppDelegate::describe(error));
        };
        OrvikWindow* window = delegate.openDatabase(path_);
        QVERIFY(window && window->frame());
        QTRY_VERIFY2(delegate.model(window) && delegate.model(window)->session() && delegate.model(window)->schema(),
                     qPrintable(openErrors.join(u'\n')));
        look("program window");
        // Closing every window twice also closes the welcome window the last one becomes.
        for (int round = 0; round < 2; ++round)
            for (OrvikWindow* open : delegate.windows())
                open->performClose();
        QTRY_COMPARE(delegate.closingCount(), 0);
        reportFaults();
    }

    void theComparisonShowsNamesAsTheyAre_data() { addNames(); }
    void theComparisonShowsNamesAsTheyAre() {
        prepare();
        if (QTest::currentTestFailed())
            return;
        const QString& name = names_.name;
        QTemporaryDir store;
        const auto service = std::make_shared<SnapshotService>(store.filePath(QStringLiteral("store")));
        const Snapshot older = finishedResult(service->create(path_, name));
        QVERIFY(test::runScript(path_, QStringLiteral("UPDATE \"%1\" SET \"%1\" = '%2' WHERE id = 1;"
                                                      "INSERT INTO \"%1\" VALUES (3, NULL);")
                                           .arg(name, names_.stem())
                                           .toUtf8()
                                           .constData()));
        const Snapshot newer = finishedResult(service->create(path_, name));
        ComparisonView view({newer, older}, service, std::nullopt);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.compareButton()->click();
        QTRY_VERIFY(!view.model().busy());
        QVERIFY2(view.model().completed(), qPrintable(view.model().error().value_or(QString())));
        view.tableList()->setCurrentRow(0);
        QTRY_VERIFY(!view.model().loading() && view.rowList()->count() == 2);
        view.rowList()->setCurrentRow(0);
        QTRY_VERIFY(!view.model().cells().isEmpty());
        look("comparison");
        view.doneButton()->click();
        reportFaults();
    }

    // The plugin sheets over a plugin whose every text holds a right-to-left override: each text it
    // wrote stands in an isolate of its own, so the override turns around neither the program's
    // text after it nor the plugin's other texts. The palette, its inspectors, jobs, workspace,
    // record form, import, export and App upgrade, then the snapshots, edit history and automation
    // sheets and the New Database window. Charts and combo boxes, which the walk does not read, are
    // read here.
    void pluginTextsStandIsolated() {
        test::PluginTextProbe probe;
        path_ = dir_.filePath(QStringLiteral("probe.sqlite"));
        test::PluginTextProbe::createAppDatabase(path_);
        workspace_ = std::make_unique<Workspace>(test::windowServices(probe.shared()));
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1100, 720);
        view_->show();
        workspace_->open(path_);
        QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty());
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
        // The table the palette's importers and exporters address.
        workspace_->select(QStringLiteral("t"));
        QTRY_VERIFY(workspace_->schema() && !workspace_->busy());

        const QStringList names{test::probeText};
        const auto lookAt = [&](const char* where) {
            QStringList faults;
            const auto collect = [&](QWidget* window) {
                faults += test::directionFaults(window, names);
                for (const QComboBox* box : window->findChildren<QComboBox*>())
                    for (int index = 0; index < box->count(); ++index)
                        if (const std::optional<QString> fault = test::directionFault(box->itemText(index), names))
                            faults.append(QStringLiteral("QComboBox item \"%1\": %2").arg(box->itemText(index), *fault));
                for (const QChartView* view : window->findChildren<QChartView*>()) {
                    QStringList texts{view->chart()->title()};
                    for (QAbstractAxis* axis : view->chart()->axes())
                        if (auto* categories = qobject_cast<QBarCategoryAxis*>(axis))
                            texts += categories->categories();
                    for (const QAbstractSeries* series : view->chart()->series())
                        texts.append(series->name());
                    for (const QString& text : std::as_const(texts)) {
                        QTextDocument shown;
                        shown.setHtml(text);
                        if (const std::optional<QString> fault = test::directionFault(shown.toPlainText(), names))
                            faults.append(QStringLiteral("chart text \"%1\": %2").arg(text, *fault));
                    }
                }
            };
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible())
                    continue;
                collect(window);
                // A tab shows its content (a calendar its day's events) once it is the current one.
                for (QTabWidget* tabs : window->findChildren<QTabWidget*>())
                    for (int index = 0; index < tabs->count(); ++index) {
                        tabs->setCurrentIndex(index);
                        QCoreApplication::processEvents();
                        collect(window);
                    }
            }
            faults.removeDuplicates();
            for (const QString& fault : std::as_const(faults))
                faults_.append(QString::fromLatin1(where) + QStringLiteral(": ") + fault);
        };

        workspace_->showPluginCommands();
        PluginPaletteModel& palette = workspace_->pluginPalette();
        QTRY_VERIFY(!palette.busy() && !palette.catalog().inspectors().isEmpty());
        lookAt("palette");

        PluginInspectorModel& inspector = workspace_->pluginInspector();
        for (const InstalledInspector& listed : palette.catalog().inspectors()) {
            palette.openInspector(listed);
            QTRY_VERIFY(workspace_->pluginInspector().shown());
            inspector.run();
            QTRY_VERIFY(!inspector.busy() && (inspector.output() || inspector.error()));
            QVERIFY2(!inspector.error(), qPrintable(inspector.error().value_or(QString())));
            lookAt(qPrintable(QStringLiteral("inspector ") + listed.page.id));
            // The walk reached what the page shows only on its tabs. The list of windows is made
            // anew by each call: both ends of the search come from one list.
            if (listed.page.id == u"page") {
                const QWidgetList windows = QApplication::topLevelWidgets();
                QVERIFY(std::any_of(windows.cbegin(), windows.cend(), [](const QWidget* window) {
                    return window->findChild<QLabel*>(QStringLiteral("eventTitle")) && window->findChild<QChartView*>();
                }));
            }
            // The page's alert, shown by its button.
            if (listed.page.id == u"page") {
                auto* notice = view_->findChild<PluginNoticeButton*>();
                QVERIFY(notice);
                notice->click();
                QPointer<QMessageBox> alert;
                QTRY_VERIFY((alert = notice->window()->findChild<QMessageBox*>()) && alert->isVisible());
                lookAt("page alert");
                alert->close();
                QTRY_VERIFY(!alert);
            }
            inspector.setShown(false);
        }

        PluginJobModel& jobs = workspace_->pluginJob();
        for (const InstalledJob& listed : palette.catalog().jobs()) {
            palette.openJob(listed);
            QTRY_VERIFY(jobs.shown());
            jobs.run();
            QTRY_VERIFY(!jobs.busy() && (jobs.result() || jobs.plan() || jobs.error()));
            QVERIFY2(!jobs.error(), qPrintable(jobs.error().value_or(QString())));
            lookAt(qPrintable(QStringLiteral("job ") + listed.job.id));
            jobs.setShown(false);
        }

        palette.openWorkspaces();
        PluginWorkspaceModel& workspaces = workspace_->pluginWorkspaces();
        QTRY_VERIFY(!workspaces.busy() && !workspaces.matches().isEmpty());
        lookAt("workspaces");
        workspaces.enter(workspaces.matches().constFirst().id());
        QTRY_VERIFY(workspaces.active() && !workspaces.busy() && !workspaces.inspector().busy());
        workspaces.inspector().run();
        QTRY_VERIFY(!workspaces.inspector().busy() && workspaces.inspector().output());
        lookAt("workspace");
        workspaces.openRecordForm(QStringLiteral("records"));
        PluginRecordFormModel& records = workspaces.recordModel();
        QTRY_VERIFY(workspaces.recordShown() && records.records() && !records.busy());
        lookAt("record form");
        workspaces.dismissRecordForm();
        QTRY_VERIFY(!workspaces.recordShown());
        workspaces.setShown(false);

        PluginImportModel& importer = workspace_->pluginImport();
        palette.openImporter(test::probePlugin, QStringLiteral("rows"));
        QTRY_VERIFY(importer.shown());
        const QString file = dir_.filePath(QStringLiteral("rows.txt"));
        test::writeFile(file, "a\n");
        importer.load(file);
        QTRY_VERIFY(!importer.busy() && (importer.preview() || importer.error()));
        QVERIFY2(!importer.error(), qPrintable(importer.error().value_or(QString())));
        lookAt("import");
        importer.setShown(false);

        PluginExportModel& exporter = workspace_->pluginExport();
        palette.openExporter(test::probePlugin, QStringLiteral("text"));
        QTRY_VERIFY(exporter.shown());
        exporter.generate();
        QTRY_VERIFY(!exporter.busy() && (exporter.preview() || exporter.error()));
        QVERIFY2(!exporter.error(), qPrintable(exporter.error().value_or(QString())));
        lookAt("export");
        exporter.setShown(false);

        // The App's upgrade, reviewed and run: its recovery snapshot and its history entry are
        // named after the App.
        PluginAppUpgradeModel& upgrade = workspace_->appUpgrade();
        palette.openAppUpgrade();
        QTRY_VERIFY(upgrade.shown() && !upgrade.busy() && !upgrade.apps().isEmpty());
        lookAt("app upgrade");
        upgrade.review(upgrade.apps().constFirst());
        QTRY_VERIFY(!upgrade.busy() && (upgrade.plan() || upgrade.error()));
        QVERIFY2(!upgrade.error(), qPrintable(upgrade.error().value_or(QString())));
        lookAt("app upgrade plan");
        upgrade.upgrade();
        QTRY_VERIFY(!upgrade.busy() && (upgrade.result() || upgrade.error()));
        QVERIFY2(!upgrade.error(), qPrintable(upgrade.error().value_or(QString())));
        lookAt("app upgraded");
        upgrade.setShown(false);
        workspace_->setPluginPaletteShown(false);
        QTRY_VERIFY(!workspace_->busy() && workspace_->schema());

        workspace_->showSnapshots();
        QTRY_VERIFY(!workspace_->snapshots().busy() && !workspace_->snapshots().snapshots().isEmpty());
        lookAt("snapshots");
        workspace_->snapshots().setShown(false);

        workspace_->showPluginHistory();
        PluginHistoryModel& history = workspace_->pluginHistory();
        QTRY_VERIFY(history.shown() && !history.busy() && !history.entries().isEmpty());
        history.setSelected(history.entries().constFirst().id);
        lookAt("history");
        workspace_->pluginHistory().setShown(false);

        // A rule of the read job, made and run.
        workspace_->showAutomation();
        PluginAutomationModel& automation = workspace_->automation();
        QTRY_VERIFY(workspace_->automation().shown() && !automation.loading() &&
                    !automation.choices().isEmpty());
        const auto read =
            std::find_if(automation.choices().cbegin(), automation.choices().cend(),
                         [](const PluginAutomationChoice& choice) { return choice.item.job.id == u"read"; });
        QVERIFY(read != automation.choices().cend());
        const PluginAutomationRule rule{QUuid::createUuid(), QStringLiteral("Rule"), true,
                                        PluginAutomationTrigger::manual, QString(), {read->step()}};
        automation.changeRules({rule});
        QTRY_VERIFY(!automation.saving() && automation.rules().size() == 1);
        QVERIFY2(!automation.error(), qPrintable(automation.error().value_or(QString())));
        lookAt("automation");
        automation.run(rule.id);
        QTRY_VERIFY(!automation.active() && !automation.results().isEmpty());
        QVERIFY2(!automation.error(), qPrintable(automation.error().value_or(QString())));
        lookAt("automation results");
        workspace_->automation().setShown(false);

        // The New Database window, over the same plugins.
        PluginAppCreationModel creation(probe.shared(), probe.services.apps);
        PluginAppCreationView window(creation, {});
        window.show();
        creation.load();
        QTRY_VERIFY(!creation.busy() && !creation.templates().isEmpty() && !creation.apps().isEmpty());
        // The template is usable, so its fields are shown.
        QVERIFY2(!creation.templates().constFirst().dependencyError,
                 qPrintable(creation.templates().constFirst().dependencyError.value_or(QString())));
        lookAt("new database");
        window.hide();
        reportFaults();
    }
};

ORVIK_QTEST_MAIN(PlainTextNamesTest)
#include "tst_plaintextnames.moc"
