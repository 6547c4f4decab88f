#pragma once

#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"

#include <QFileDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QHBoxLayout;
class QHideEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class CollapsibleGroup;
class PluginAppCreationModel;
class PluginFieldsView;

// The content of the New Database window, over its PluginAppCreationModel: a blank database, the
// templates and empty App databases of the enabled plugins, and the built-in plugins, which can be
// enabled in place after the user approved their permissions. Every creation first asks for a new
// file name in a save panel; the view itself creates, reads and writes nothing. The bottom button
// (Escape) stops what runs and closes the window through `close`.
class PluginAppCreationView : public QWidget {
    Q_OBJECT
public:
    PluginAppCreationView(PluginAppCreationModel& model, std::function<void()> close, QWidget* parent = nullptr);
    ~PluginAppCreationView() override;

    // The three save panels: the proposed name and the message each shows.
    static constexpr char blankName[] = "Untitled.sqlite";
    static QString panelMessage(bool app);

    // Parts, for tests and accessibility. Rows are named "template:<key>", "app:<key>" and
    // "plugin:<id>"; inside them the parts are named as the accessors below say.
    QLabel* titleLabel() const { return title_; }
    QPushButton* blankButton() const { return blank_; }
    QScrollArea* listArea() const { return list_; }
    QLabel* templatesHeader() const { return templatesHeader_; }
    QLabel* appsHeader() const { return appsHeader_; }
    QLabel* hintLabel() const { return hint_; }
    CollapsibleGroup* pluginsGroup() const { return pluginsGroup_; }
    QWidget* busyRow() const { return busy_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* bottomButton() const { return bottom_; }
    QWidget* row(const QString& name) const;
    // The open save panel, if any; answer it with selectFile and accept (or reject).
    QFileDialog* savePanel() const { return savePanel_.data(); }
    // The enable confirmation while shown, and the plugin it asks about.
    QMessageBox* enableAlert() const { return enableAlert_.data(); }
    const std::optional<InstalledPlugin>& approval() const { return approval_; }

    // The texts of the enable confirmation for `plugin` (none: the texts without a plugin).
    static QString enableTitle(const std::optional<InstalledPlugin>& plugin);
    static QString enableMessage(const std::optional<InstalledPlugin>& plugin);
    // "Schema version 3 · 3 transactional migrations" and "Tables: a, b" of an App.
    static QString versionLine(const PluginApp& app);
    static QString tablesLine(const PluginApp& app);

    // Raises the enable confirmation for `plugin`.
    void askToEnable(const InstalledPlugin& plugin);

    // The content's height at its fixed width, wrapped texts included.
    QSize sizeHint() const override;

protected:
    // Keeps the minimum height at what the content needs at its width, so that a window never
    // squeezes its lines into one another.
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct TemplateRow {
        InstalledTemplate item;
        PluginFieldsView* fields = nullptr;
        QCheckBox* samples = nullptr;
        QPushButton* create = nullptr;
    };
    struct ItemButton {
        QString key;
        QPushButton* button = nullptr;
    };

    // The steps that build the window, top to bottom; each keeps the widgets that the display and
    // the tests need.
    void buildHeading(QVBoxLayout* column);
    QHBoxLayout* buildBlankRow();
    QScrollArea* buildList();
    CollapsibleGroup* buildPlugins();
    QWidget* buildBusyRow();
    QHBoxLayout* buildBottomRow();
    void connectModel(PluginAppCreationModel& model);

    void rebuildLists();
    void rebuildPlugins();
    QWidget* makeTemplateRow(const InstalledTemplate& item, QWidget* parent);
    QWidget* makeAppRow(const InstalledApp& item, QWidget* parent);
    void refreshEntries();
    void refreshState();
    // Opens a save panel proposing `name`; `chosen` receives the location the user confirmed.
    void choose(const QString& name, bool app, std::function<void(const QString&)> chosen);
    void finish();

    QPointer<PluginAppCreationModel> model_;
    std::function<void()> close_;
    std::optional<InstalledPlugin> approval_;

    QLabel* title_ = nullptr;
    QPushButton* blank_ = nullptr;
    QScrollArea* list_ = nullptr;
    QVBoxLayout* listRows_ = nullptr;
    QLabel* templatesHeader_ = nullptr;
    QLabel* appsHeader_ = nullptr;
    QLabel* hint_ = nullptr;
    CollapsibleGroup* pluginsGroup_ = nullptr;
    QVBoxLayout* pluginRows_ = nullptr;
    QWidget* busy_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* bottom_ = nullptr;
    QList<TemplateRow> templateRows_;
    QList<ItemButton> appButtons_;
    QList<ItemButton> pluginButtons_;
    QPointer<QFileDialog> savePanel_;
    QPointer<QMessageBox> enableAlert_;
};

} // namespace orvik
