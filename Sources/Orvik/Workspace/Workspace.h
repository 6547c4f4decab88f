#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Grid/GridWorkspace.h"
#include "Orvik/Kit/WindowFeatureList.h"
#include "Orvik/Kit/WindowServices.h"
#include "Orvik/Structure/StructureWorkspace.h"
#include "Orvik/Workspace/BrowsedRows.h"
#include "Orvik/Workspace/WindowMode.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUndoStack>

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
class PluginAppUpgradeModel;
class PluginAutomationModel;
class PluginDatabase;
class PluginExportModel;
class PluginHistoryModel;
class PluginImportModel;
class PluginInspectorModel;
class PluginJobModel;
class PluginPaletteModel;
class PluginWorkspaceModel;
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
// actors and its write gate), its objects, the browsed table with its row cache, undo, and the
// features that work on the file (panels, sheets, background work), kept in one list. Its
// features are made over the services the window is given (`WindowServices`): the plugin manager,
// the snapshot store and the automation rules. Lives on the GUI thread; reaches
// the database only through the open database, from GuiTasks whose results are published only
// while their generation is current. A task failure that escapes lands in the window's error line.
// The import and export, the guided changes and the snapshot sheets reach it through small
// classes of their own that it owns (`WorkspaceAccess.h`); the grid and the Structure view
// through the interfaces it implements.
class Workspace : public QObject, public FailureSink, public GridWorkspace, public StructureWorkspace {
    Q_OBJECT
public:
    static constexpr int searchDebounceMilliseconds = 250;
    static constexpr int readOnlyHintMilliseconds = 5000;

    explicit Workspace(WindowServices services, std::shared_ptr<SnapshotLease> snapshotLease = {},
                       QObject* parent = nullptr);
    ~Workspace() override;

    // MARK: The open database and the child models (constant for the workspace's life)
    const WindowServices& services() const { return services_; }
    OpenDatabase& database() { return *database_; }
    const OpenDatabase& database() const { return *database_; }
    WriteGate& gate() { return database_->gate(); }
    DatabaseReader& reader() override { return database_->reader(); }
    DatabaseWriter& writer() { return database_->writer(); }
    DatabaseReader& countReader() { return database_->countReader(); }
    DatabaseReader& selectionReader() { return database_->selectionReader(); }
    GuidedChangeModel& guidedChanges() { return *guidedChanges_; }
    SnapshotModel& snapshots() { return *snapshots_; }
    PluginHistoryModel& pluginHistory() { return *pluginHistory_; }
    WhatChangedModel& whatChanged() { return *whatChanged_; }
    LiveDatabaseModel& liveDatabase() { return database_->live(); }
    CellPreviewModel& cellPreview() { return *cellPreview_; }
    PluginAutomationModel& automation() { return *automation_; }
    PluginPaletteModel& pluginPalette() { return *pluginPalette_; }
    // The sheets the command palette opens over itself, each a feature of the window.
    PluginJobModel& pluginJob() { return *pluginJob_; }
    PluginAppUpgradeModel& appUpgrade() { return *appUpgrade_; }
    PluginWorkspaceModel& pluginWorkspaces() { return *pluginWorkspaces_; }
    PluginInspectorModel& pluginInspector() { return *pluginInspector_; }
    PluginExportModel& pluginExport() { return *pluginExport_; }
    PluginImportModel& pluginImport() { return *pluginImport_; }
    DatabaseInfoModel& databaseInfo() { return *databaseInfo_; }
    QueryModel& query() { return *query_; }
    TransferModel& transfer() { return *transfer_; }
    QUndoStack& undo() override { return undo_; }
    const std::shared_ptr<DatabaseSession>& session() const { return database_->session(); }
    bool readOnlySnapshot() const { return readOnlySnapshot_; }
    const std::shared_ptr<SnapshotLease>& snapshotLease() const { return snapshotLease_; }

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
    const QString& countStatus() const { return countStatus_; }
    const std::optional<Draft>& draft() const override { return draft_; }
    void setDraft(std::optional<Draft> value) override;
    bool selectionBusy() const override { return selectionBusy_; }
    bool unlocked() const override { return database_->gate().unlocked(); }
    bool readOnlyHint() const { return readOnlyHint_; }
    bool writing() const override { return database_->gate().writing(); }
    WindowMode mode() const { return mode_; }
    void setMode(WindowMode value);
    const std::optional<QString>& url() const { return url_; }
    const QList<DatabaseObject>& objects() const { return objects_; }
    const std::optional<QString>& selected() const override { return selected_; }
    const std::optional<TableSchema>& schema() const override { return schema_; }
    const std::optional<QString>& error() const override { return error_; }
    void setError(std::optional<QString> value) override;
    bool busy() const { return busy_; }
    std::int64_t revision() const override { return revision_; }
    // Raised whenever the browsed object, request or file changes: a result started under an
    // older value is dropped.
    std::uint64_t browseGeneration() const { return generation_; }
    const QString& search() const { return search_; }
    void setSearch(const QString& value);
    std::int64_t searchFocusRequest() const { return searchFocusRequest_; }
    void requestSearchFocus();
    const BrowseRequest& request() const override { return request_; }
    void setRequest(const BrowseRequest& value);

    // MARK: Opening and closing
    void open(const QString& path, std::function<void(const std::exception_ptr&)> onFailure = {});
    void select(const std::optional<QString>& name);
    void close();
    void cancel();
    bool blocksUpdateClosure() const;
    // Finishes when the close task has ended (already finished before `close()`).
    QFuture<void> closed() const;
    // Finishes when the last opening has ended: failed, given up for another, or done with its
    // first page read and taken for the window's own reading (already finished before `open()`).
    QFuture<void> opened() const;

    // MARK: Refreshing
    void refresh();
    void reopenChangedDatabase();

    // MARK: Browsing
    // The browsed rows, their cache and page loads.
    const BrowsedRows& rows() const { return rows_; }
    std::optional<DatabaseRow> row(int index) override { return rows_.row(index); }
    std::optional<DatabaseRow> cachedRow(int index) const override { return rows_.cachedRow(index); }
    void reload();
    void sort(const QString& column) override;
    void searchChanged();
    void clearFilters();
    int activeFilterCount() const;
    void countRows();
    // Stops a running count: cancels it, interrupts the counting reader, clears `countStatus`.
    void stopCount();
    int rowCount() const override { return rows_.rowCount(); }
    bool finished() const override { return rows_.finished(); }
    void setGridResizing(bool resizing) override { rows_.setGridResizing(resizing); }

    // MARK: Editing
    bool allowEditing() override;
    void toggleLock();
    void apply(const QList<CellChange>& changes, const std::optional<TableSchema>& schema, bool registerUndo) override;
    // Undo and redo of cell edits, for every entry that steps the undo list (menu, grid keys).
    // While a write would be refused (one runs, the window is locked, its file must be reopened)
    // the step could not write, so the list stays where it is, in step with the file.
    bool undoPermitted() const override;
    void undoEdit();
    void redoEdit();
    void startDraft();
    // Drops the new-row draft and redraws.
    void cancelDraft();
    void insert(const Draft& values);
    void remove(const QList<DatabaseRow>& rows) override; // "delete" is a C++ keyword
    // A paste reaches rows the user has not scrolled to: its `notLoaded` sentence names them.
    void resolveSelection(const QSet<int>& indices, std::function<void(QList<DatabaseRow>)> completion,
                          const std::optional<QString>& notLoaded = std::nullopt) override;
    void modifySchema(const SchemaChange& change, std::function<void()> completion = {}) override;
    // Asks first (`ask`, the window's prompt, which gives the change to make or nothing), then
    // makes the change on the file and session the question was asked about. Nothing while the
    // window asks another question or writes: the prompt's event loop cannot start a second one.
    void askSchemaChange(const std::function<std::optional<SchemaChange>()>& ask);
    QString backupDirectory() const { return database_->backupDirectory(); }
    // The alert leaves out the text of the statement that failed: it is the program's own SQL.
    void show(const std::exception_ptr& error) override;
    void show(const std::exception_ptr& error, StatementText statement);
    void reportFailure(const std::exception_ptr& failure) override { show(failure); }
    // The read-only hint's timer, which hides the hint when it ends; a new refusal cancels it and
    // starts another.
    const GuiTask& readOnlyHintTimer() const { return readOnlyHintTask_; }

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
    friend class BrowsedRows;

    // Setters of published fields that only the workspace writes.
    void setCountStatus(const QString& value);
    void setSelectionBusy(bool value);
    void setReadOnlyHint(bool value);
    void setUrl(std::optional<QString> value);
    void setObjects(QList<DatabaseObject> value);
    void setSelected(std::optional<QString> value);
    void setSchema(std::optional<TableSchema> value);
    void setBusy(bool value);
    void bumpRevision(); // raises `revision` and calls `onChange`

    // Lifecycle
    GuiTask openTask(CancellationToken token, std::uint64_t openGeneration, QString path,
                     std::function<void(const std::exception_ptr&)> onFailure);
    GuiTask closeTask(CancellationToken token, std::shared_ptr<PluginDatabase> pluginDatabase,
                      QList<QFuture<void>> pendingWork, std::shared_ptr<SnapshotLease> lease);
    void stopFileWork();
    void accessChanged(WriteAccess access);
    void stopBrowseWork();
    void fileChanged();
    void fileReplaced();
    void pluginWrote();
    bool requiresReopen() const;

    // Refreshing
    GuiTask refreshTask(CancellationToken token, std::uint64_t refreshToken, std::uint64_t browseGeneration,
                        std::optional<QString> noted, std::uint64_t acknowledge);
    GuiTask reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path);

    // Browsing
    GuiTask reloadTask(CancellationToken token, std::uint64_t reloadGeneration, DatabaseObject object);
    GuiTask searchDelayTask(CancellationToken token);
    GuiTask countTask(CancellationToken token, std::optional<QString> countSelected, BrowseRequest countRequest,
                      TableSchema countSchema, QString path);

    // Editing
    void registerReversal(const QList<CellChange>& reversal, const QList<CellChange>& opposite,
                          const TableSchema& schema);
    GuiTask lockTask(CancellationToken token, WriteTicket ticket, bool unlocking, WriteGate::Binding asked);
    GuiTask applyTask(CancellationToken token, WriteTicket ticket, QList<CellChange> changes, TableSchema applySchema,
                      bool registerUndo, std::uint64_t applyGeneration);
    GuiTask insertTask(CancellationToken token, WriteTicket ticket, Draft values, TableSchema insertSchema);
    GuiTask deleteTask(CancellationToken token, WriteTicket ticket, QList<DatabaseRow> rows, TableSchema deleteSchema);
    GuiTask schemaTask(CancellationToken token, WriteTicket ticket, SchemaChange change,
                       std::function<void()> completion);
    GuiTask selectionTask(CancellationToken token, std::uint64_t selectionGeneration, BrowseRequest selectionRequest,
                          TableSchema selectionSchema, QSet<int> indices, QHash<int, QList<SQLiteValue>> seen,
                          QString path, std::function<void(QList<DatabaseRow>)> completion,
                          std::optional<QString> notLoaded);
    GuiTask readOnlyHintTask(CancellationToken token);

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
    // (the constructor's), destroyed the last made first.
    WindowFeatureList features_;
    GuidedChangeModel* guidedChanges_ = nullptr;
    bool cleanupShown_ = false;
    bool reconcileShown_ = false;
    bool pluginPaletteShown_ = false;
    // A plugin committed a write while the command palette was up: the window reads the file
    // again when the palette goes.
    bool pluginWroteMeanwhile_ = false;
    SnapshotModel* snapshots_ = nullptr;
    PluginHistoryModel* pluginHistory_ = nullptr;
    WhatChangedModel* whatChanged_ = nullptr;
    CellPreviewModel* cellPreview_ = nullptr;
    PluginAutomationModel* automation_ = nullptr;
    PluginPaletteModel* pluginPalette_ = nullptr;
    PluginJobModel* pluginJob_ = nullptr;
    PluginAppUpgradeModel* appUpgrade_ = nullptr;
    PluginWorkspaceModel* pluginWorkspaces_ = nullptr;
    PluginInspectorModel* pluginInspector_ = nullptr;
    PluginExportModel* pluginExport_ = nullptr;
    PluginImportModel* pluginImport_ = nullptr;
    GuiTask refreshTask_;
    std::uint64_t refreshGeneration_ = 0;
    std::shared_ptr<SnapshotLease> snapshotLease_;
    bool readOnlySnapshot_ = false;
    DatabaseInfoModel* databaseInfo_ = nullptr;
    QueryModel* query_ = nullptr;
    TransferModel* transfer_ = nullptr;
    GuiTask countTask_;
    QString countStatus_;
    bool createTableShown_ = false;
    std::optional<Draft> draft_;
    GuiTask selectionTask_;
    bool selectionBusy_ = false;
    QUndoStack undo_;
    bool readOnlyHint_ = false;
    GuiTask readOnlyHintTask_;
    WindowMode mode_ = WindowMode::data;
    std::optional<QString> url_;
    QList<DatabaseObject> objects_;
    std::optional<QString> selected_;
    std::optional<TableSchema> schema_;
    std::optional<QString> error_;
    bool busy_ = false;
    std::int64_t revision_ = 0;
    QString search_;
    std::int64_t searchFocusRequest_ = 0;
    BrowseRequest request_;
    BrowsedRows rows_{*this};
    std::uint64_t generation_ = 0;
    GuiTask task_;
    GuiTask closeTask_;
    GuiTask openTask_;
    std::uint64_t openGeneration_ = 0;
};

} // namespace orvik
