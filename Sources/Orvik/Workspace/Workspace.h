#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Grid/GridWorkspace.h"
#include "Orvik/Kit/WindowFeatureList.h"
#include "Orvik/Kit/WindowServices.h"
#include "Orvik/Plugins/Palette/PaletteFeatures.h"
#include "Orvik/Structure/StructureWorkspace.h"
#include "Orvik/Workspace/WindowMode.h"
#include "Orvik/Workspace/WorkspaceBrowsing.h"
#include "Orvik/Workspace/WorkspaceEditing.h"
#include "Orvik/Workspace/WorkspaceLifecycle.h"
#include "Orvik/Workspace/WorkspaceRefresh.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class CellPreviewModel;
class DatabaseInfoModel;
class DatabaseReader;
class DatabaseSession;
class DatabaseWriter;
class GuidedChangeModel;
class LiveDatabaseModel;
class PluginAutomationModel;
class PluginHistoryModel;
class QueryModel;
class SchemaChange;
class SnapshotLease;
class SnapshotModel;
class SnapshotWorkspace;
class TransferModel;
class WhatChangedModel;
class WorkspaceGuidedChangeAccess;
class WorkspaceSnapshotAccess;
class WorkspaceTransferAccess;
enum class ExportFormat;

// The model of one database window or tab: one open SQLite file (the core's OpenDatabase, with its
// actors and its write gate), the features that work on the file (panels, sheets, background
// work), kept in one list, and four parts that hold the rest, each made over the parts below it
// and knowing nothing of those above: what is browsed with its row cache (`WorkspaceBrowsing`),
// what is written with its undo (`WorkspaceEditing`), the life of the file (opening, choosing the
// browsed object, closing: `WorkspaceLifecycle`) and refreshing and reopening
// (`WorkspaceRefresh`). The window's calls and published state are handed on to the part that
// holds them; the window itself keeps the composition and what spans the parts: the command
// palette over the grid's selection and what its going reads again, reading the file again after
// the query's and the automation's writes, the window's own query result that ends before the
// import's, the guided changes' and the plugins' writes, automation hearing of the window's own
// writes. Its features are made over the services the window is given (`WindowServices`): the
// plugin manager, the snapshot store and the automation rules. Lives on the GUI thread; reaches
// the database only through the open database, from GuiTasks whose results are published only
// while their generation is current. A task failure that escapes lands in the window's error
// line. The import and export, the guided changes and the snapshot sheets reach it through small
// classes of their own that it owns (`WorkspaceAccess.h`); the grid and the Structure view
// through the interfaces it implements.
class Workspace : public QObject, public FailureSink, public GridWorkspace, public StructureWorkspace {
    Q_OBJECT
public:
    static constexpr int searchDebounceMilliseconds = WorkspaceBrowsing::searchDebounceMilliseconds;
    static constexpr int readOnlyHintMilliseconds = WorkspaceEditing::readOnlyHintMilliseconds;

    explicit Workspace(WindowServices services, std::shared_ptr<SnapshotLease> snapshotLease = {},
                       QObject* parent = nullptr);
    ~Workspace() override;

    // MARK: The parts
    WorkspaceLifecycle& lifecycle() { return lifecycle_; }
    WorkspaceRefresh& refreshing() { return refresh_; }
    WorkspaceBrowsing& browsing() { return browsing_; }
    WorkspaceEditing& editing() { return editing_; }

    // MARK: The open database and the child models (constant for the workspace's life)
    const WindowServices& services() const { return services_; }
    OpenDatabase& database() { return *database_; }
    const OpenDatabase& database() const { return *database_; }
    WriteGate& gate() { return database_->gate(); }
    DatabaseReader& reader() override { return database_->reader(); }
    DatabaseWriter& writer() { return database_->writer(); }
    DatabaseReader& countReader() { return database_->countReader(); }
    DatabaseReader& selectionReader() { return database_->selectionReader(); }
    GuidedChangeModel& guidedChanges() { return guidedChanges_; }
    SnapshotModel& snapshots() { return snapshots_; }
    PluginHistoryModel& pluginHistory() { return pluginHistory_; }
    WhatChangedModel& whatChanged() { return whatChanged_; }
    LiveDatabaseModel& liveDatabase() { return database_->live(); }
    CellPreviewModel& cellPreview() { return cellPreview_; }
    PluginAutomationModel& automation() { return automation_; }
    PluginPaletteModel& pluginPalette() { return palette_.palette; }
    // The sheets the command palette opens over itself, each a feature of the window.
    PluginJobModel& pluginJob() { return palette_.job; }
    PluginAppUpgradeModel& appUpgrade() { return palette_.appUpgrade; }
    PluginWorkspaceModel& pluginWorkspaces() { return palette_.workspaces; }
    PluginInspectorModel& pluginInspector() { return palette_.inspector; }
    PluginExportModel& pluginExport() { return palette_.pluginExport; }
    PluginImportModel& pluginImport() { return palette_.pluginImport; }
    DatabaseInfoModel& databaseInfo() { return databaseInfo_; }
    QueryModel& query() { return query_; }
    TransferModel& transfer() { return transfer_; }
    QUndoStack& undo() override { return editing_.undo(); }
    const std::shared_ptr<DatabaseSession>& session() const { return database_->session(); }
    bool readOnlySnapshot() const { return lifecycle_.readOnlySnapshot(); }
    const std::shared_ptr<SnapshotLease>& snapshotLease() const { return lifecycle_.snapshotLease(); }
    // Ends the statement of the window's own query result still being read, whose read lock
    // would keep a write of the window out; every write of the window waits for it first.
    QFuture<void> endOwnQuery();

    // Adds a feature to the window: from now on it hears of access changes, outside changes,
    // replacement, reloads and closing, and its work counts for closing and updates. The feature
    // must outlive the workspace or be destroyed after it is closed. The window's own features
    // are made through their registrations in the constructor; tests add probes here.
    void registerFeatureForTesting(WindowFeature& feature);
    const QList<WindowFeature*>& features() const { return features_.features(); }
    // The window's features and their sheets, which the window view shows.
    const WindowFeatureList& featureList() const { return features_; }

    // The window as its guided change model reaches it (a GuidedChangeWorkspace), for the model's
    // weak reference to its window.
    QObject* guidedChangeWindow() const;
    // The window as its snapshot and What Changed? sheets reach it.
    SnapshotWorkspace& snapshotWindow() const;

    // Set by the app shell: opens a snapshot in a new read-only tab.
    std::function<void(std::shared_ptr<SnapshotLease>)> openSnapshot = [](std::shared_ptr<SnapshotLease>) {};
    // Change notifications for the grid and the Structure view.
    QMetaObject::Connection onSelectedChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onSchemaChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onDraftChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onUnlockedChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onWritingChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onErrorChanged(QObject* receiver, std::function<void()> slot) override;
    QMetaObject::Connection onRevisionChanged(QObject* receiver, std::function<void()> slot) override;
    // Installed by the data grid.
    std::function<std::optional<PluginQueryResult>()> pluginGridSelection;
    std::function<std::optional<SQLiteValue>()> pluginSelection;
    std::function<std::optional<PluginCellSelection>()> pluginCellSelection;
    std::function<QSet<int>()> selectedIndices;
    QSet<int> selectedGridPositions() const {
        return selectedIndices ? selectedIndices() : QSet<int>();
    }
    std::function<void()> onChange;
    // Installed by the window ("Delete N rows?"); without it nothing is deleted.
    std::function<bool(int rowCount)> confirmDelete;
    // Sets the closures above from the grid's.
    void installGrid(GridCalls calls) override;

    // MARK: Published state
    // The sheet flags the window keeps itself (every other feature's sheet flag is the feature's
    // own, `WindowFeature::shown`).
    bool cleanupShown() const { return cleanupShown_; }
    void setCleanupShown(bool value);
    bool reconcileShown() const { return reconcileShown_; }
    void setReconcileShown(bool value);
    bool pluginPaletteShown() const { return pluginPaletteShown_; }
    void setPluginPaletteShown(bool value);
    bool createTableShown() const { return createTableShown_; }
    void setCreateTableShown(bool value);
    const QString& countStatus() const { return browsing_.countStatus(); }
    const std::optional<Draft>& draft() const override { return editing_.draft(); }
    void setDraft(std::optional<Draft> value) override { editing_.setDraft(std::move(value)); }
    bool selectionBusy() const override { return editing_.selectionBusy(); }
    bool unlocked() const override { return database_->gate().unlocked(); }
    bool readOnlyHint() const { return editing_.readOnlyHint(); }
    bool writing() const override { return database_->gate().writing(); }
    WindowMode mode() const { return mode_; }
    void setMode(WindowMode value);
    const std::optional<QString>& url() const { return browsing_.url(); }
    const QList<DatabaseObject>& objects() const { return browsing_.objects(); }
    const std::optional<QString>& selected() const override { return browsing_.selected(); }
    const std::optional<TableSchema>& schema() const override { return browsing_.schema(); }
    const std::optional<QString>& error() const override { return editing_.error(); }
    void setError(std::optional<QString> value) override { editing_.setError(std::move(value)); }
    bool busy() const { return browsing_.busy(); }
    std::int64_t revision() const override { return browsing_.revision(); }
    std::uint64_t browseGeneration() const { return browsing_.generation(); }
    const QString& search() const { return browsing_.search(); }
    void setSearch(const QString& value) { browsing_.setSearch(value); }
    std::int64_t searchFocusRequest() const { return browsing_.searchFocusRequest(); }
    void requestSearchFocus() { browsing_.requestSearchFocus(); }
    const BrowseRequest& request() const override { return browsing_.request(); }
    void setRequest(const BrowseRequest& value) { browsing_.setRequest(value); }

    // MARK: Opening and closing
    void open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure = {}) {
        lifecycle_.open(path, std::move(onFailure));
    }
    void select(const std::optional<QString>& name) { lifecycle_.select(name); }
    void close() { lifecycle_.close(); }
    void cancel() { lifecycle_.cancel(); }
    bool blocksUpdateClosure() const { return lifecycle_.blocksUpdateClosure(); }
    QFuture<void> closed() const { return lifecycle_.closed(); }
    QFuture<void> opened() const { return lifecycle_.opened(); }

    // MARK: Refreshing
    void refresh() { refresh_.refresh(); }
    void reopenChangedDatabase() { refresh_.reopenChangedDatabase(); }

    // MARK: Browsing
    // The browsed rows, their cache and page loads.
    const BrowsedRows& rows() const { return browsing_.rows(); }
    std::optional<DatabaseRow> row(int index) override { return browsing_.rows().row(index); }
    std::optional<DatabaseRow> cachedRow(int index) const override { return browsing_.rows().cachedRow(index); }
    void reload() { browsing_.reload(); }
    void sort(const QString& column) override { browsing_.sort(column); }
    void searchChanged() { browsing_.searchChanged(); }
    void clearFilters() { browsing_.clearFilters(); }
    int activeFilterCount() const { return browsing_.activeFilterCount(); }
    void countRows() { browsing_.countRows(); }
    void stopCount() { browsing_.stopCount(); }
    int rowCount() const override { return browsing_.rows().rowCount(); }
    bool finished() const override { return browsing_.rows().finished(); }
    void setGridResizing(bool resizing) override { browsing_.rows().setGridResizing(resizing); }

    // MARK: Editing
    bool allowEditing() override { return editing_.allowEditing(); }
    void toggleLock() { editing_.toggleLock(); }
    void apply(const QList<CellChange>& changes, const std::optional<TableSchema>& schema,
               bool registerUndo) override {
        editing_.apply(changes, schema, registerUndo);
    }
    bool undoPermitted() const override { return editing_.undoPermitted(); }
    void undoEdit() { editing_.undoEdit(); }
    void redoEdit() { editing_.redoEdit(); }
    void startDraft() { editing_.startDraft(); }
    void cancelDraft() { editing_.cancelDraft(); }
    void insert(const Draft& values) { editing_.insert(values); }
    void remove(const QList<DatabaseRow>& rows) override { editing_.remove(rows); } // "delete" is a C++ keyword
    void resolveSelection(const QSet<int>& indices, std::function<void(QList<DatabaseRow>)> completion,
                          const std::optional<QString>& notLoaded = std::nullopt) override {
        editing_.resolveSelection(indices, std::move(completion), notLoaded);
    }
    void modifySchema(const SchemaChange& change, std::function<void()> completion = {}) override {
        editing_.modifySchema(change, std::move(completion));
    }
    void askSchemaChange(const std::function<std::optional<SchemaChange>()>& ask) { editing_.askSchemaChange(ask); }
    QString backupDirectory() const { return database_->backupDirectory(); }
    void show(const std::exception_ptr& error) override { editing_.show(error); }
    void show(const std::exception_ptr& error, StatementText statement) { editing_.show(error, statement); }
    void reportFailure(const std::exception_ptr& failure) override { show(failure); }
    const GuiTask& readOnlyHintTimer() const { return editing_.readOnlyHintTimer(); }

    // MARK: Panels and hand-offs
    // The automation sheet, while a session is open, the window is no snapshot tab and the file
    // need not be reopened.
    void showAutomation();
    void showSnapshots();
    void showWhatChanged();
    // The database info sheet, while a session is open.
    void showDatabaseInfo();
    void showDatabaseActions();
    void showPluginCommands();
    void showImport();
    void showCreateTable();
    void showPluginHistory();
    void showTableActions(const DatabaseObject& object);
    void showCellPreview(const DatabaseRow& row, const QString& column) override;
    void exportObject(const DatabaseObject& object, ExportFormat format);
    // The command palette went away: it closes, and the window reads the file again when any
    // feature may have written to it meanwhile.
    void finishPluginCommands();

Q_SIGNALS:
    void cleanupShownChanged();
    void reconcileShownChanged();
    void pluginPaletteShownChanged();
    void createTableShownChanged();
    void countStatusChanged();
    void draftChanged();
    void selectionBusyChanged();
    void unlockedChanged();
    void readOnlyHintChanged();
    void writingChanged();
    void modeChanged();
    void urlChanged();
    void objectsChanged();
    void selectedChanged();
    void schemaChanged();
    void errorChanged();
    void busyChanged();
    void revisionChanged();
    void searchTextChanged();
    void searchFocusRequestChanged();
    void requestChanged();
    void sessionChanged();

private:
    // MARK: Stored state (order of construction)
    // The services every model below is made over: they outlive them all.
    const WindowServices services_;
    // The file with its readers, writer, live monitor, session and lock: made before the features,
    // gone after them.
    std::unique_ptr<OpenDatabase> database_;
    // The window as the import and export, the guided changes and the snapshot sheets reach it:
    // made before the features, gone after them.
    std::unique_ptr<WorkspaceTransferAccess> transferAccess_;
    std::unique_ptr<WorkspaceGuidedChangeAccess> guidedChangeAccess_;
    std::unique_ptr<WorkspaceSnapshotAccess> snapshotAccess_;
    // The features of the window, which the list keeps: made in the order they hear of the file
    // (the order below), destroyed the last made first. Each child model is the same object for
    // the window's whole life.
    WindowFeatureList features_;
    GuidedChangeModel& guidedChanges_;
    bool cleanupShown_ = false;
    bool reconcileShown_ = false;
    bool pluginPaletteShown_ = false;
    SnapshotModel& snapshots_;
    PluginHistoryModel& pluginHistory_;
    WhatChangedModel& whatChanged_;
    CellPreviewModel& cellPreview_;
    PluginAutomationModel& automation_;
    // The command palette and the sheets it opens over itself.
    const PaletteFeatures palette_;
    DatabaseInfoModel& databaseInfo_;
    QueryModel& query_;
    TransferModel& transfer_;
    bool createTableShown_ = false;
    WindowMode mode_ = WindowMode::data;
    // The parts, each made over the file, the features it uses and the parts below it; their
    // tasks end with them, before the features and the file go.
    WorkspaceBrowsing browsing_;
    WorkspaceEditing editing_;
    WorkspaceLifecycle lifecycle_;
    WorkspaceRefresh refresh_;
};

} // namespace orvik
