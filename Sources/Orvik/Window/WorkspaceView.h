#pragma once

#include "Orvik/Workspace/WindowMode.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QButtonGroup;
class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace orvik {

class FilterBar;
class FilterEditor;
class LiveDatabaseNotice;
class MainToolbar;
class PluginAutomationNotice;
class SheetSlot;
class Sidebar;
class Workspace;

// The content of a database window or tab over one workspace: the toolbar, the sidebar of
// tables and views, and the detail column with the current mode's content (in Data mode the
// draft bar, the filter bar, the grid or an empty state and the status bar) above the mode
// picker. The panels of the workspace appear as sheets while their flags are set, and its
// errors in an alert.
class WorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceView(Workspace& model, QWidget* parent = nullptr);
    ~WorkspaceView() override;

    Workspace& model() const { return model_; }

    MainToolbar* toolbar() const { return toolbar_; }
    Sidebar* sidebar() const { return sidebar_; }
    FilterBar* filterBar() const { return filterBar_; }
    FilterEditor* filterEditor() const { return filterEditor_; }
    // The banners above the mode content: the automation rules waiting to be started, and above
    // the other, that the file changed on disk.
    PluginAutomationNotice* automationNotice() const { return automationNotice_; }
    LiveDatabaseNotice* liveDatabaseNotice() const { return liveDatabaseNotice_; }
    QWidget* draftBar() const { return draftBar_; }
    QPushButton* insertRowButton() const { return insertRow_; }
    QPushButton* cancelDraftButton() const { return cancelDraft_; }
    QWidget* dataGrid() const { return grid_; }
    // The text of the Data mode's status bar: the state, then the count status.
    QString statusText() const;
    QPushButton* statusCancelButton() const { return statusCancel_; }
    // The line under the grid when the table shows no rows; empty when none is shown.
    QString emptyRowsText() const;
    QToolButton* modeButton(WindowMode mode) const;
    // The sheets in front of the window now, the filter editor and error alert excluded.
    QList<QDialog*> presentedSheets() const;
    QMessageBox* errorAlert() const;

    // The filter item's action: picks the current table's first column and shows the editor.
    void showFilterEditor();

private:
    QWidget* buildDetail();
    QWidget* buildDataContent();
    QWidget* buildDraftBar();
    QWidget* buildStatusBar();
    QWidget* buildEmptyState();
    QWidget* buildModePicker();
    // One sheet slot per sheet of the window's features.
    void bindSheets();
    void insertDraft();
    void cancelDraft();
    void cancelLoading();
    void followError();
    void updateMode();
    void updateDraftBar();
    void updateContent();
    void updateStatus();

    Workspace& model_;
    MainToolbar* toolbar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    Sidebar* sidebar_ = nullptr;
    PluginAutomationNotice* automationNotice_ = nullptr;
    LiveDatabaseNotice* liveDatabaseNotice_ = nullptr;
    QStackedWidget* modeContent_ = nullptr;
    QWidget* dataContent_ = nullptr;
    QWidget* structureContent_ = nullptr;
    QWidget* queryContent_ = nullptr;
    QWidget* draftBar_ = nullptr;
    QPushButton* insertRow_ = nullptr;
    QPushButton* cancelDraft_ = nullptr;
    FilterBar* filterBar_ = nullptr;
    FilterEditor* filterEditor_ = nullptr;
    QStackedWidget* gridOrEmpty_ = nullptr;
    QWidget* gridPage_ = nullptr;
    QWidget* grid_ = nullptr;
    QLabel* emptyRows_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* statusState_ = nullptr;
    QWidget* statusHintIcon_ = nullptr;
    QLabel* statusCount_ = nullptr;
    QPushButton* statusCancel_ = nullptr;
    QButtonGroup* modeGroup_ = nullptr;
    std::vector<std::unique_ptr<SheetSlot>> sheets_;
    QPointer<QMessageBox> errorAlert_;
};

} // namespace orvik
