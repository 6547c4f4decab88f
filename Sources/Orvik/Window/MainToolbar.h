#pragma once

#include "OrvikCore/Transfer/ExportFormat.h"

#include <QList>
#include <QSet>
#include <QToolBar>

#include <array>
#include <functional>
#include <optional>

class QMenu;
class QToolButton;

namespace orvik {

class StatusPill;
class TableSearchField;
class Workspace;

// The toolbar of a database window: refresh, the editing lock, a new row, the More menu of
// everything else the window can open or run, the filter editor, the table search and the
// status display. The program adds the memory-use label beside the pill and the appearance switch
// at the end. Every item's enabled state, title, symbol and help follow the workspace.
class MainToolbar : public QToolBar {
    Q_OBJECT
public:
    explicit MainToolbar(Workspace& model, QWidget* parent = nullptr);

    QAction* refreshAction() const { return refresh_; }
    QAction* lockAction() const { return lock_; }
    QAction* newRowAction() const { return newRow_; }
    QAction* filterAction() const { return filter_; }
    QMenu* moreMenu() const { return more_; }
    QAction* automationsAction() const { return automations_; }
    QAction* databaseInfoAction() const { return databaseInfo_; }
    QAction* whatChangedAction() const { return whatChanged_; }
    QAction* createSnapshotAction() const { return createSnapshot_; }
    QAction* pluginHistoryAction() const { return pluginHistory_; }
    QAction* snapshotsAction() const { return snapshots_; }
    QAction* newTableAction() const { return newTable_; }
    QAction* importAction() const { return import_; }
    QAction* cleanUpAction() const { return cleanUp_; }
    QAction* reconcileAction() const { return reconcile_; }
    QAction* countRowsAction() const { return countRows_; }
    // "Export CSV", "Export JSON", "Export SQL".
    const QList<QMenu*>& exportMenus() const { return exportMenus_; }
    TableSearchField* searchField() const { return search_; }
    StatusPill* statusPill() const { return pill_; }
    // The pill and what sits beside it.
    QWidget* statusDisplay() const { return statusDisplay_; }
    // Places `widget` right of the pill (the toolbar takes it). It may show and hide itself.
    void addStatusAccessory(QWidget* widget);
    // Places `widget` at the trailing end of the bar, after the status display.
    QAction* addTrailingControl(QWidget* widget);
    QToolButton* buttonFor(QAction* action) const;

Q_SIGNALS:
    // The filter item was chosen: the window opens its filter editor.
    void filterRequested();

private:
    void buildMoreMenu();
    void showGuidedChange(void (Workspace::*setShown)(bool));
    void updateState();

    Workspace& model_;
    QAction* refresh_ = nullptr;
    QAction* lock_ = nullptr;
    QAction* newRow_ = nullptr;
    QAction* moreItem_ = nullptr;
    QAction* filter_ = nullptr;
    QMenu* more_ = nullptr;
    QAction* automations_ = nullptr;
    QAction* databaseInfo_ = nullptr;
    QAction* whatChanged_ = nullptr;
    QAction* createSnapshot_ = nullptr;
    QAction* pluginHistory_ = nullptr;
    QAction* snapshots_ = nullptr;
    QAction* newTable_ = nullptr;
    QAction* import_ = nullptr;
    QAction* cleanUp_ = nullptr;
    QAction* reconcile_ = nullptr;
    QAction* countRows_ = nullptr;
    QList<QMenu*> exportMenus_;
    TableSearchField* search_ = nullptr;
    StatusPill* pill_ = nullptr;
    QWidget* statusDisplay_ = nullptr;
    QAction* trailingSpace_ = nullptr;
};

} // namespace orvik
