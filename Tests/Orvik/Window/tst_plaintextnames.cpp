// Names and messages that come from a database or its file name are shown as the characters they
// are, never as markup: a table and a column named <b>x</b>, in a file whose name starts <u>,
// through every window, sheet and message that shows them.
#include "Orvik/Window/WorkspaceView.h"

#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Kit/SpreadsheetTable.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/CellPreviewView.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Structure/SchemaEditView.h"
#include "Orvik/Structure/StructureView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Window/ObjectMenu.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

using namespace orvik;

namespace {

const QString name = QStringLiteral("<b>x</b>");
const QStringList shownTexts{name, QStringLiteral("<u>store")};

const char* const script = "CREATE TABLE \"<b>x</b>\"(id INTEGER PRIMARY KEY, \"<b>x</b>\" TEXT);"
                           "INSERT INTO \"<b>x</b>\" VALUES (1, '<b>x</b>'), (2, '{\"<b>x</b>\": [1]}');";

// Every fault of every window on screen.
QStringList faultsOnScreen() {
    QStringList faults;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            faults += test::markupFaults(window, shownTexts);
    // A sheet is a window of its own and a child of the window it belongs to.
    faults.removeDuplicates();
    return faults;
}

} // namespace

class PlainTextNamesTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;
    QStringList faults_;

    void look(const char* where) {
        for (const QString& fault : faultsOnScreen())
            faults_.append(QString::fromLatin1(where) + QStringLiteral(": ") + fault);
    }

    void reportFaults() {
        for (const QString& fault : std::as_const(faults_))
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults_.isEmpty(), qPrintable(QStringLiteral("%1 texts shown as markup").arg(faults_.size())));
    }

    WorkspaceView& openView() {
        workspace_ = std::make_unique<Workspace>();
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1100, 720);
        view_->show();
        workspace_->open(path_);
        [&] { QTRY_VERIFY(workspace_->session() && !workspace_->objects().isEmpty()); }();
        workspace_->select(name);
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
    void initTestCase() {
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("<u>store.sqlite"));
        QVERIFY(test::runScript(path_, script));
    }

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

    void theWindowAndItsSheetsShowNamesAsTheyAre() {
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

        workspace_->setCellPreviewShown(false);
        workspace_->showCellPreview(*workspace_->cachedRow(1), name);
        QTRY_VERIFY(workspace_->cellPreviewShown() && workspace_->cellPreview().title().contains(name));
        QTRY_VERIFY(!workspace_->cellPreview().busy());
        look("cell preview");
        auto* preview = view.findChild<CellPreviewView*>();
        QVERIFY(preview);
        preview->setFormat(QStringLiteral("JSON Tree"));
        QTRY_VERIFY(preview->treeView()->isVisible());
        look("cell preview tree");
        workspace_->setCellPreviewShown(false);

        workspace_->setDatabaseInfoShown(true);
        QTRY_VERIFY(!workspace_->databaseInfo().busy());
        look("database info");
        workspace_->databaseInfo().setError(QStringLiteral("Could not read ") + name);
        look("database info error");
        workspace_->setDatabaseInfoShown(false);

        const std::pair<const char*, std::function<void()>> sheets[] = {
            {"snapshots", [&] { workspace_->showSnapshots(); }},
            {"what changed", [&] { workspace_->showWhatChanged(); }},
            {"import", [&] { workspace_->setImportShown(true); }},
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
        for (const QString& action : {QStringLiteral("Rename Column"), QStringLiteral("Create Index")}) {
            structure->choose(action);
            QTRY_VERIFY(structure->sheet() && structure->sheet()->isVisible());
            workspace_->setError(QStringLiteral("That change violates a database constraint. UNIQUE constraint failed: ") +
                                 name + u'.' + name);
            QTRY_VERIFY(view.errorAlert() && view.errorAlert()->isVisible());
            look(qPrintable(action));
            workspace_->setError(std::nullopt);
            structure->sheet()->reject();
            QTRY_VERIFY(!structure->sheet());
        }

        workspace_->setMode(WindowMode::query);
        workspace_->query().setSql(QStringLiteral("SELECT \"<b>x</b>\", '<u>store' FROM \"<b>x</b>\""));
        workspace_->query().run();
        QTRY_VERIFY(!workspace_->query().busy() && workspace_->query().count() == 2);
        look("query mode");

        // The prompt of "Delete…" in the sidebar's menu, answered "Cancel".
        workspace_->setMode(WindowMode::data);
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
        bool asked = false;
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
            asked = true;
            look("delete prompt");
            QApplication::activeModalWidget()->close();
        });
        dropObject(*workspace_, DatabaseObject{name, QStringLiteral("table"), {}}, &view);
        QVERIFY(asked);
        QVERIFY(workspace_->objects().size() == 1);
        reportFaults();
    }

    void theComparisonShowsNamesAsTheyAre() {
        QTemporaryDir store;
        const auto service = std::make_shared<SnapshotService>(store.filePath(QStringLiteral("store")));
        const Snapshot older = finishedResult(service->create(path_, name));
        QVERIFY(test::runScript(path_, "UPDATE \"<b>x</b>\" SET \"<b>x</b>\" = '<u>store' WHERE id = 1;"
                                       "INSERT INTO \"<b>x</b>\" VALUES (3, NULL);"));
        const Snapshot newer = finishedResult(service->create(path_, name));
        ComparisonView view({newer, older}, service, std::nullopt);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.compareButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!view.model().busy(), 30000);
        QVERIFY2(view.model().completed(), qPrintable(view.model().error().value_or(QString())));
        view.tableList()->setCurrentRow(0);
        QTRY_VERIFY(!view.model().loading() && view.rowList()->count() == 2);
        view.rowList()->setCurrentRow(0);
        QTRY_VERIFY(!view.model().cells().isEmpty());
        look("comparison");
        view.doneButton()->click();
        reportFaults();
    }
};

ORVIK_QTEST_MAIN(PlainTextNamesTest)
#include "tst_plaintextnames.moc"
