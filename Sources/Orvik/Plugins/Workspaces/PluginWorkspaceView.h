#pragma once

#include "Orvik/Kit/SheetSlot.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace orvik {

class PluginInspectorView;
class PluginJobView;
class PluginRecordFormView;
class PluginWorkspaceModel;
class RawDatabaseButton;

// The workspaces panel, a 760 by 740 sheet over its PluginWorkspaceModel: a header with the entered
// workspace's title and "View Raw Database", the error line, and either the list of the
// workspaces that apply (each with "Open Workspace") or the entered workspace: its page picker,
// the Jobs and Records menus and the page itself, the embedded inspector. Jobs and record forms
// open as sheets over it. Escape presses "View Raw Database". It holds no workspace logic: each
// control is one call of the model.
class PluginWorkspaceView : public QDialog {
    Q_OBJECT
public:
    // `viewRawDatabase` is what "View Raw Database" and Escape do, supplied by the owner.
    PluginWorkspaceView(PluginWorkspaceModel& model, std::function<void()> viewRawDatabase, QWidget* parent = nullptr);
    ~PluginWorkspaceView() override;

    // Escape presses "View Raw Database".
    void reject() override;

    // Parts, for tests.
    QLabel* titleLabel() const { return title_; }
    RawDatabaseButton* rawDatabaseButton() const { return raw_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* checkingRow() const { return checking_; }
    QLabel* emptyLabel() const { return empty_; }
    // The "Open Workspace" buttons of the listed rows, in list order.
    const QList<QPushButton*>& openButtons() const { return openButtons_; }
    // The titles of the listed rows, in list order.
    QStringList rowTitles() const;
    QComboBox* pagePicker() const { return picker_; }
    QToolButton* jobsMenu() const { return jobs_; }
    QToolButton* recordsMenu() const { return records_; }
    PluginInspectorView* page() const { return page_; }
    // The job and record form sheets, while shown.
    PluginJobView* jobSheet() const;
    PluginRecordFormView* recordSheet() const;

protected:
    // Closed by the window manager: the sheet goes away, without leaving the palette.
    void closeEvent(QCloseEvent* event) override;

private:
    // The steps that build the panel, top to bottom: the header and error line, the list of the
    // workspaces that apply, and the entered workspace; each keeps the widgets that the display
    // and the tests need.
    QHBoxLayout* buildHeader(std::function<void()> viewRawDatabase);
    QHBoxLayout* buildErrorRow();
    QWidget* buildList();
    QScrollArea* buildRowsArea();
    QWidget* buildEntered();
    QHBoxLayout* buildControls();
    void connectModel();

    void update();
    void rebuildRows();
    void rebuildWorkspace();
    void followSheets();

    PluginWorkspaceModel& model_;
    // What the rows and the workspace controls were built for.
    QStringList shownRows_;
    QString shownWorkspace_;

    QLabel* title_ = nullptr;
    RawDatabaseButton* raw_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* list_ = nullptr;
    QWidget* checking_ = nullptr;
    QLabel* empty_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QList<QPushButton*> openButtons_;
    QList<QLabel*> rowTitles_;
    QWidget* entered_ = nullptr;
    QComboBox* picker_ = nullptr;
    QToolButton* jobs_ = nullptr;
    QToolButton* records_ = nullptr;
    PluginInspectorView* page_ = nullptr;
    // Closing either sheet dismisses its job or record form in the model.
    SheetSlot jobSheet_;
    SheetSlot recordSheet_;
};

} // namespace orvik
