#pragma once

#include "OrvikCore/Plugins/Package/PluginChart.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QVBoxLayout;

namespace orvik {

class PluginInspectorMetricsView;
class PluginInspectorModel;
class PluginInspectorResultView;
class PluginPageView;

// The panel of one plugin inspector over its model, 760 by 640 points. An inspector that declares
// a layout page is drawn as that page with Run, Cancel and Done below it; every other inspector,
// and the panel with nothing open, shows its title, its criteria form (in sections when it
// declares them), the buttons and the answer: a page, metrics, and one table or tabs of tables
// with the bar chart as the last tab. It holds no state of its own: each button calls one
// operation of the model, and the tab on show is the model's selected tab.
//
// As a sheet, Done closes the model and the sheet (Escape too, in the form layout). Embedded in
// another view the panel has no Done button and leaves the model to its owner.
class PluginInspectorView : public QDialog {
    Q_OBJECT
public:
    PluginInspectorView(PluginInspectorModel& model, bool embedded, QWidget* parent = nullptr);
    ~PluginInspectorView() override;

    void reject() override;

    // The reserved tags of the result tabs: a table answer's single tab, and the chart tab.
    static const QString tableTabID;
    static const QString chartTabID;

    // What tests drive and read.
    bool showsPageLayout() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QScrollArea* formArea() const { return formArea_; }
    // The section headers of the form, in order (empty without sections).
    const QList<QLabel*>& sectionHeaders() const { return sectionHeaders_; }
    QLabel* errorLabel() const;
    QLabel* hintLabel() const { return hint_; }
    QWidget* busyIndicator() const { return busyRow_; }
    QPushButton* runButton() const;
    QPushButton* cancelButton() const;
    QPushButton* doneButton() const;
    QTabWidget* resultTabs() const { return tabs_; }
    PluginInspectorResultView* singleResult() const { return single_; }
    PluginInspectorMetricsView* metricsView() const { return metrics_; }
    // The scroll area of a page answer in the form layout.
    QScrollArea* answerArea() const { return answerArea_; }
    // The declared layout page of the page layout.
    QScrollArea* layoutArea() const { return layoutArea_; }
    PluginPageView* layoutPage() const { return layoutPage_; }
    PluginPageView* answerPage() const { return answerPage_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The steps that build the sheet: the form layout (heading, criteria, buttons, answer) and the
    // page layout, of which one shows at a time; each keeps the widgets that the display and the
    // tests need.
    QWidget* buildForm();
    void buildHeading(QVBoxLayout* legacy);
    QWidget* buildButtonRow();
    void buildResults(QVBoxLayout* legacy);
    QWidget* buildPage();
    QHBoxLayout* buildPageButtons();
    void connectModel();

    void update();
    void updateLegacy();
    void updatePage();
    void rebuildForm(const std::optional<PluginInspector>& inspector);
    void rebuildTabs();
    void followSelectedTab();
    void chooseTab(int index);

    PluginInspectorModel& model_;
    const bool embedded_;

    QWidget* legacy_;
    QLabel* title_;
    QLabel* description_;
    QScrollArea* formArea_;
    QWidget* form_ = nullptr;
    QList<QLabel*> sectionHeaders_;
    // The inspector whose form is shown: its id, fields and sections.
    std::optional<PluginInspector> formOf_;
    QWidget* buttonRow_;
    QPushButton* run_;
    QWidget* busyRow_;
    QPushButton* cancel_;
    QLabel* error_;
    QScrollArea* answerArea_;
    PluginPageView* answerPage_ = nullptr;
    PluginInspectorMetricsView* metrics_;
    QTabWidget* tabs_;
    // The tabs on show: (tag, title) in order, and the chart of the last one.
    QList<QPair<QString, QString>> tabKeys_;
    std::optional<PluginInspectorChart> tabChart_;
    QList<PluginInspectorResultView*> tabResults_;
    PluginInspectorResultView* single_;
    QLabel* hint_;
    QPushButton* done_ = nullptr;

    QWidget* page_;
    QScrollArea* layoutArea_;
    PluginPageView* layoutPage_ = nullptr;
    QLabel* pageError_;
    QPushButton* pageRun_;
    QPushButton* pageCancel_;
    QPushButton* pageDone_ = nullptr;

    // Set while the view follows the model, so its own signals write nothing back.
    bool following_ = false;
};

} // namespace orvik
