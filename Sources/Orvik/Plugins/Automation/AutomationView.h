#pragma once

#include "OrvikCore/Plugins/Package/PluginAutomation.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class PluginAutomationModel;
class PluginJobView;
class RawDatabaseButton;

// The automation sheet of a database window: the file's opt-in rules with their switches, the
// runs that events queued, the chain that runs (its step's job panel embedded, for review) and
// the New Rule editor, which composes a rule from a name, a trigger, an optional exact filter and
// up to eight job steps at their default inputs. Every change goes through the model; the sheet
// keeps only the editor's entries, which start empty each time it is shown.
//
// Escape presses "View Raw Database".
class PluginAutomationView : public QDialog {
    Q_OBJECT
public:
    PluginAutomationView(PluginAutomationModel& model, std::function<void()> viewRawDatabase,
                         QWidget* parent = nullptr);
    ~PluginAutomationView() override;

    void reject() override;

    // "File imported · orders · 2 steps".
    static QString summary(const PluginAutomationRule& rule);
    // "1. plugin/job" lines of the composed steps.
    static QString stepsText(const QList<PluginAutomationStep>& steps);

    // What tests drive and read.
    RawDatabaseButton* rawDatabaseButton() const { return rawDatabase_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* busyIndicator() const { return busy_; }
    QWidget* chainPanel() const { return chainPanel_; }
    QWidget* rulesPanel() const { return rulesPanel_; }
    QLabel* chainStatusLabel() const { return chainStatus_; }
    PluginJobView* jobView() const { return jobView_; }
    QPushButton* stopButton() const { return stop_; }
    QLabel* statusLabel() const { return status_; }
    QScrollArea* resultsArea() const { return resultsArea_; }
    QStringList resultLines() const;
    QListWidget* ruleList() const { return rules_; }
    // The controls of the rule at `row` of the list.
    QCheckBox* ruleSwitch(int row) const;
    QLabel* ruleSummary(int row) const;
    QPushButton* ruleRunButton(int row) const;
    QPushButton* ruleDismissButton(int row) const;
    QPushButton* ruleDeleteButton(int row) const;
    QGroupBox* editor() const { return editor_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* triggerPicker() const { return trigger_; }
    QLineEdit* matchingField() const { return matching_; }
    QComboBox* jobPicker() const { return job_; }
    QPushButton* addStepButton() const { return addStep_; }
    QPushButton* clearStepsButton() const { return clearSteps_; }
    QPushButton* refreshJobsButton() const { return refreshJobs_; }
    QLabel* stepsLabel() const { return steps_; }
    QPushButton* enableRuleButton() const { return enableRule_; }
    const QList<PluginAutomationStep>& composedSteps() const { return composed_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // What the rule list shows; the rows are built again only when it changes.
    struct ShownRules {
        QList<PluginAutomationRule> rules;
        QList<QUuid> pending;
        friend bool operator==(const ShownRules&, const ShownRules&) = default;
    };

    QWidget* buildChainPanel();
    QWidget* buildRulesPanel();
    QGroupBox* buildEditor();
    void update();
    void rebuildRules();
    void rebuildResults();
    void rebuildChoices();
    void updateEditor();
    void addStep();
    void enableRule();
    QWidget* ruleRow(int row) const;

    PluginAutomationModel& model_;
    bool appeared_ = false;
    std::optional<ShownRules> shownRules_;
    QStringList shownResults_;
    QList<PluginAutomationChoice> shownChoices_;
    // The editor's entries.
    QList<PluginAutomationStep> composed_;

    RawDatabaseButton* rawDatabase_;
    QLabel* error_;
    QWidget* busy_;
    QWidget* chainPanel_;
    QLabel* chainStatus_ = nullptr;
    PluginJobView* jobView_ = nullptr;
    QPushButton* stop_ = nullptr;
    QWidget* rulesPanel_;
    QLabel* status_ = nullptr;
    QScrollArea* resultsArea_ = nullptr;
    QVBoxLayout* resultsLayout_ = nullptr;
    QListWidget* rules_ = nullptr;
    QGroupBox* editor_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* trigger_ = nullptr;
    QLineEdit* matching_ = nullptr;
    QComboBox* job_ = nullptr;
    QPushButton* addStep_ = nullptr;
    QPushButton* clearSteps_ = nullptr;
    QPushButton* refreshJobs_ = nullptr;
    QLabel* steps_ = nullptr;
    QPushButton* enableRule_ = nullptr;
};

} // namespace orvik
