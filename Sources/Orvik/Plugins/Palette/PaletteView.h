#pragma once

#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "Orvik/Plugins/Common/CollapsibleGroup.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QList>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvik {

class PluginPaletteModel;

// The command palette of one window, a sheet over its PluginPaletteModel: the commands (or the
// table or database actions) of the enabled plugins with a search, Run, the one-shot grants of a
// file or the clipboard, the running state, error line, command log and output, the other plugin
// tools behind menus and buttons (the sheets they open are the window's, shown over this one),
// local installation and the installed plugins. It holds no plugin logic: each control is one call
// of the model or of one of its parts, and every confirmation is asked here before the model is
// called. Each showing builds a fresh view.
class PluginPaletteView : public QDialog {
    Q_OBJECT
public:
    explicit PluginPaletteView(PluginPaletteModel& model, QWidget* parent = nullptr);
    ~PluginPaletteView() override;

    // One row of the command list: a plugin and one of its commands or actions.
    using Entry = std::pair<InstalledPlugin, PluginCommand>;
    // The rows the list shows: enabled plugins in the model's order, each plugin's entries for the
    // mode in their order, filtered by the search.
    QList<Entry> commands() const;
    // A row's key: the plugin's id, "/", the command's id.
    static QString rowKey(const Entry& entry);
    // Runs the highlighted row, or the first one.
    void runSelected();

    // Parts, for tests and accessibility.
    QLabel* titleLabel() const { return title_; }
    QLineEdit* searchField() const { return search_; }
    QListWidget* commandList() const { return list_; }
    QLabel* hintLabel() const { return hint_; }
    QPushButton* runButton() const { return run_; }
    QWidget* grantRow() const { return grantRow_; }
    QPushButton* attachButton() const { return attach_; }
    QPushButton* shareButton() const { return share_; }
    QLabel* grantStatusLabel() const { return grantStatus_; }
    QPushButton* clearGrantButton() const { return clearGrant_; }
    QWidget* runningRow() const { return runningRow_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }
    CollapsibleGroup* logGroup() const { return logGroup_; }
    QLabel* logLines() const { return logLines_; }
    QWidget* outputArea() const { return outputArea_; }
    QLabel* outputTitleLabel() const { return outputTitle_; }
    QPlainTextEdit* outputText() const { return outputText_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* saveButton() const { return save_; }
    QToolButton* inspectorsButton() const { return inspectors_; }
    QToolButton* jobsButton() const { return jobs_; }
    QPushButton* workspacesButton() const { return workspaces_; }
    QPushButton* appDatabaseButton() const { return appDatabase_; }
    QToolButton* importersButton() const { return importers_; }
    QToolButton* exportersButton() const { return exporters_; }
    QPushButton* installButton() const { return install_; }
    CollapsibleGroup* pluginsGroup() const { return pluginsGroup_; }
    QLabel* emptyLabel() const { return empty_; }
    QPushButton* doneButton() const { return done_; }
    // The confirmations while shown: the install review, the enabling consent, the editing one.
    QMessageBox* installAlert() const { return installAlert_.data(); }
    QMessageBox* consentAlert() const { return consentAlert_.data(); }
    QMessageBox* editingAlert() const { return editingAlert_.data(); }
    // The open file panel (attach, save or install), while shown.
    QFileDialog* filePanel() const { return filePanel_.data(); }
    // The plugin waiting for the enabling consent; raises the consent alert.
    void askToEnable(const InstalledPlugin& plugin);

    // Closes the model (its running work is cancelled), then the sheet.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::optional<Entry> currentEntry() const;

    // The sections of the sheet, top to bottom, and the model's announcements they follow.
    void buildCommandList(QVBoxLayout* column);
    QWidget* buildGrantRow();
    QWidget* buildRunningRow();
    QWidget* buildLog();
    QWidget* buildOutput();
    QWidget* buildTools();
    void buildInstalled(QVBoxLayout* column);
    void followModel();

    void refresh();
    void rebuildCommands();
    void rebuildMenus();
    void rebuildPlugins();
    void refreshGrant();
    void refreshLogs();
    void refreshOutput();
    void followInstallReview();
    void showEditingAlert(const Entry& entry);
    void showFilePanel(int kind);

    QPointer<PluginPaletteModel> model_;
    QString selectedCommand_;
    std::optional<Entry> editingCommand_;
    std::optional<InstalledPlugin> approval_;

    QLabel* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* run_ = nullptr;
    QWidget* grantRow_ = nullptr;
    QPushButton* attach_ = nullptr;
    QPushButton* share_ = nullptr;
    QLabel* grantStatus_ = nullptr;
    QPushButton* clearGrant_ = nullptr;
    QWidget* runningRow_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
    CollapsibleGroup* logGroup_ = nullptr;
    QLabel* logLines_ = nullptr;
    QWidget* outputArea_ = nullptr;
    QLabel* outputTitle_ = nullptr;
    QPlainTextEdit* outputText_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    QWidget* tools_ = nullptr;
    QToolButton* inspectors_ = nullptr;
    QToolButton* jobs_ = nullptr;
    QPushButton* workspaces_ = nullptr;
    QPushButton* appDatabase_ = nullptr;
    QToolButton* importers_ = nullptr;
    QToolButton* exporters_ = nullptr;
    QPushButton* install_ = nullptr;
    CollapsibleGroup* pluginsGroup_ = nullptr;
    QVBoxLayout* pluginRows_ = nullptr;
    QLabel* empty_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<QMessageBox> installAlert_;
    QPointer<QMessageBox> consentAlert_;
    QPointer<QMessageBox> editingAlert_;
    QPointer<QFileDialog> filePanel_;
};

} // namespace orvik
