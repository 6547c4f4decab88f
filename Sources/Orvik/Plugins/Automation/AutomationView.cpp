/*
 * Builds the automation sheet and keeps it in step with its model. The constructor creates the
 * fixed widgets first, then connects the model's and the job model's signals to update(), which
 * picks the chain or the rules panel and calls the rebuild functions. Those compare the model's
 * lists with the copies last shown (shownResults_, shownRules_, shownChoices_), so an unrelated
 * signal does not rebuild rows. Rule buttons and switches call the model, whose signal then
 * redraws the sheet, while the name, trigger, filter and composed_ steps stay local until
 * enableRule() turns them into a rule.
 */
#include "Orvik/Plugins/Automation/AutomationView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/Common/RawDatabaseButton.h"
#include "Orvik/Plugins/Jobs/JobView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

const QString introText =
    QStringLiteral("Opt-in rules queue work for this file. Start a chain explicitly; every write still pauses for "
                   "review and snapshot confirmation. Pending runs are not restored after quitting.");
const QString editorNote =
    QStringLiteral("Steps use the job's default inputs; inspect the review before saving writes. Changed plugin code "
                   "requires recreating the rule. No scheduled or unattended execution.");

// A picker with its label in front of it, as one row.
QHBoxLayout* labelled(const QString& label, QWidget* field, QWidget* parent) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* text = new QLabel(label, parent);
    text->setBuddy(field);
    row->addWidget(text);
    row->addWidget(field, 1);
    return row;
}

} // namespace

// The filter part appears only for a rule that has one: without a filter, a rule with 3 steps
// gives the trigger's title followed directly by " · 3 steps".
QString PluginAutomationView::summary(const PluginAutomationRule& rule) {
    QString text = title(rule.trigger);
    if (!rule.matching.isEmpty())
        text += QStringLiteral(" \u00b7 ") + rule.matching;
    return text + QStringLiteral(" \u00b7 ") + QString::number(rule.steps.size()) + QStringLiteral(" steps");
}

QString PluginAutomationView::stepsText(const QList<PluginAutomationStep>& steps) {
    QStringList lines;
    for (qsizetype i = 0; i < steps.size(); ++i)
        lines.append(QString::number(i + 1) + QStringLiteral(". ") + steps.at(i).plugin + u'/' + steps.at(i).job);
    return lines.join(u'\n');
}

PluginAutomationView::PluginAutomationView(PluginAutomationModel& model, std::function<void()> viewRawDatabase,
                                           QWidget* parent)
    : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("automationSheet"));
    setWindowTitle(QStringLiteral("Automations"));
    setWindowModality(Qt::WindowModal);

    // 680 wide with 20 of padding on every side; as tall as the panel on show.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    // The dialog follows its layout's size hint, so it shrinks and grows by itself when update()
    // swaps the panels or hides a line, and the user can't resize it. The width stays steady
    // because the content is fixed at 640, and 640 plus 2 x 20 gives the 680.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* content = new QWidget(this);
    content->setFixedWidth(640);
    outer->addWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Automations"), this);
    title->setFont(titleFont(title->font()));
    header->addWidget(title);
    header->addStretch(1);
    rawDatabase_ = new RawDatabaseButton(std::move(viewRawDatabase), this);
    header->addWidget(rawDatabase_);
    layout->addLayout(header);

    layout->addWidget(captionLabel(this, false, introText));
    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("automationError"));
    layout->addWidget(error_);
    busy_ = orvik::busyIndicator(this);
    layout->addWidget(busy_);

    chainPanel_ = buildChainPanel();
    layout->addWidget(chainPanel_);
    rulesPanel_ = buildRulesPanel();
    layout->addWidget(rulesPanel_);

    connect(&model_, &PluginAutomationModel::changed, this, &PluginAutomationView::update);
    connect(&model_.jobModel(), &PluginJobModel::busyChanged, this, &PluginAutomationView::update);
    update();
}

PluginAutomationView::~PluginAutomationView() = default;

// QDialog's own reject() is not called, so Escape or the window's close button does not hide the
// dialog here; what happens next is up to the button.
void PluginAutomationView::reject() { rawDatabase_->press(); }

void PluginAutomationView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A widget can be shown several times, for instance after being hidden. appeared_ lets only
    // the first showing of this object load the job choices; later reloads come from Refresh Jobs.
    if (appeared_)
        return;
    appeared_ = true;
    model_.loadChoices();
}

// MARK: Building

QWidget* PluginAutomationView::buildChainPanel() {
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("chainPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    chainStatus_ = new QLabel(panel);
    chainStatus_->setObjectName(QStringLiteral("chainStatus"));
    chainStatus_->setFont(headlineFont(chainStatus_->font()));
    chainStatus_->setWordWrap(true);
    layout->addWidget(chainStatus_);
    jobView_ = new PluginJobView(model_.jobModel(), true, panel);
    // Embedded, the panel lines up with the sheet's own column.
    jobView_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(jobView_);
    auto* buttons = new QHBoxLayout();
    stop_ = pushButton(QStringLiteral("Stop Chain"), panel, QStringLiteral("stopChain"));
    connect(stop_, &QPushButton::clicked, &model_, &PluginAutomationModel::stop);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return panel;
}

QWidget* PluginAutomationView::buildRulesPanel() {
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("rulesPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    status_ = captionLabel(panel, false);
    status_->setObjectName(QStringLiteral("automationStatus"));
    layout->addWidget(status_);

    resultsArea_ = new QScrollArea(panel);
    resultsArea_->setObjectName(QStringLiteral("automationResults"));
    resultsArea_->setWidgetResizable(true);
    resultsArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    resultsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resultsArea_->setMaximumHeight(100);
    auto* results = new QWidget;
    resultsLayout_ = new QVBoxLayout(results);
    resultsLayout_->setContentsMargins(4, 4, 4, 4);
    resultsLayout_->setSpacing(4);
    // The stretch stays the last item of this layout: it keeps a short list at the top, and
    // rebuildResults() relies on it when it counts items and inserts lines before it.
    resultsLayout_->addStretch(1);
    resultsArea_->setWidget(results);
    layout->addWidget(resultsArea_);

    rules_ = new QListWidget(panel);
    rules_->setObjectName(QStringLiteral("automationRules"));
    rules_->setSelectionMode(QAbstractItemView::NoSelection);
    rules_->setFixedHeight(160);
    rules_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(rules_);

    editor_ = buildEditor();
    layout->addWidget(editor_);
    return panel;
}

QGroupBox* PluginAutomationView::buildEditor() {
    auto* box = new QGroupBox(QStringLiteral("New Rule"), this);
    box->setObjectName(QStringLiteral("newRule"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);

    name_ = new QLineEdit(box);
    name_->setObjectName(QStringLiteral("ruleName"));
    name_->setPlaceholderText(QStringLiteral("Name"));
    name_->setAccessibleName(QStringLiteral("Name"));
    layout->addWidget(name_);

    trigger_ = new QComboBox(box);
    trigger_->setObjectName(QStringLiteral("ruleTrigger"));
    // Each entry carries its enum value as an int, which updateEditor() and enableRule() cast
    // back. Nothing is connected yet, so the index change caused by adding the first entry does
    // not reach updateEditor() while job_ is still null.
    for (const PluginAutomationTrigger trigger : allPluginAutomationTriggers)
        trigger_->addItem(title(trigger), static_cast<int>(trigger));
    layout->addLayout(labelled(QStringLiteral("When"), trigger_, box));

    matching_ = new QLineEdit(box);
    matching_->setObjectName(QStringLiteral("ruleMatching"));
    layout->addWidget(matching_);

    job_ = new QComboBox(box);
    job_->setObjectName(QStringLiteral("ruleJob"));
    layout->addLayout(labelled(QStringLiteral("Job"), job_, box));

    auto* buttons = new QHBoxLayout();
    addStep_ = pushButton(QStringLiteral("Add Step"), box, QStringLiteral("addStep"));
    clearSteps_ = pushButton(QStringLiteral("Clear Steps"), box, QStringLiteral("clearSteps"));
    refreshJobs_ = pushButton(QStringLiteral("Refresh Jobs"), box, QStringLiteral("refreshJobs"));
    for (QPushButton* each : {addStep_, clearSteps_, refreshJobs_})
        buttons->addWidget(each);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    steps_ = captionLabel(box, false);
    steps_->setObjectName(QStringLiteral("ruleSteps"));
    steps_->setWordWrap(false);
    layout->addWidget(steps_);
    layout->addWidget(captionLabel(box, true, editorNote));

    enableRule_ = pushButton(QStringLiteral("Enable Rule for This Database"), box, QStringLiteral("enableRule"));
    auto* enableRow = new QHBoxLayout();
    enableRow->addWidget(enableRule_);
    enableRow->addStretch(1);
    layout->addLayout(enableRow);

    // The connections come last because updateEditor() reads widgets from the whole box. matching_
    // needs none: its text is optional and no button depends on it, so enableRule() just reads it
    // when pressed.
    connect(name_, &QLineEdit::textChanged, this, &PluginAutomationView::updateEditor);
    connect(trigger_, &QComboBox::currentIndexChanged, this, &PluginAutomationView::updateEditor);
    connect(job_, &QComboBox::currentIndexChanged, this, &PluginAutomationView::updateEditor);
    connect(addStep_, &QPushButton::clicked, this, &PluginAutomationView::addStep);
    connect(clearSteps_, &QPushButton::clicked, this, [this] {
        composed_.clear();
        updateEditor();
    });
    connect(refreshJobs_, &QPushButton::clicked, &model_, &PluginAutomationModel::loadChoices);
    connect(enableRule_, &QPushButton::clicked, this, &PluginAutomationView::enableRule);
    return box;
}

// MARK: Following the model

void PluginAutomationView::update() {
    // The name hides QWidget::update(), so a plain update() in this class means this refresh and
    // not a repaint. It reads the model afresh each time instead of being told what changed.
    const std::optional<QString>& error = model_.error();
    error_->setText(error.value_or(QString()));
    error_->setVisible(error.has_value());
    const bool busy = model_.loading() || model_.saving();
    busy_->setVisible(busy);

    // A busy job counts as well as an active chain, so the job panel stays on show while the job
    // model is busy even when no chain is active.
    const bool chain = model_.active().has_value() || model_.jobModel().busy();
    chainPanel_->setVisible(chain);
    rulesPanel_->setVisible(!chain);
    setPlainLabel(chainStatus_, model_.status());
    setPlainLabel(status_, model_.status());
    // An empty line would only leave a gap.
    status_->setVisible(!model_.status().isEmpty());

    rebuildResults();
    rebuildRules();
    rules_->setEnabled(!busy);
    editor_->setEnabled(!busy);
    // Choices come before the editor: updateEditor() looks the selected job up in shownChoices_,
    // and rebuildChoices() fills the picker with signals blocked, so the call after it is what
    // brings the buttons up to date.
    rebuildChoices();
    updateEditor();
}

void PluginAutomationView::rebuildResults() {
    resultsArea_->setVisible(!model_.results().isEmpty());
    if (model_.results() == shownResults_)
        return;
    shownResults_ = model_.results();
    // Stops at 1 to leave the stretch. takeAt() only detaches an item, so the label and its layout
    // item are both deleted by hand; the label has to go at once, or resultLines() would still
    // find it among the children. With two labels the count runs 3, 2, 1.
    while (resultsLayout_->count() > 1) {
        QLayoutItem* item = resultsLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (const QString& line : shownResults_) {
        QLabel* label = captionLabel(resultsArea_->widget(), false, line);
        label->setObjectName(QStringLiteral("automationResult"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Inserting before the stretch keeps the order: the first line goes to index 0, the second
        // to 1, and the stretch ends up at 2.
        resultsLayout_->insertWidget(resultsLayout_->count() - 1, label);
    }
}

QStringList PluginAutomationView::resultLines() const {
    QStringList lines;
    for (const QLabel* label : resultsArea_->widget()->findChildren<QLabel*>(QStringLiteral("automationResult")))
        lines.append(label->text());
    return lines;
}

void PluginAutomationView::rebuildRules() {
    // shownRules_ holds nothing at first, which equals no list, so the first call builds the rows.
    // Pending ids are part of the comparison because they decide a row's run caption and its
    // Dismiss button.
    const ShownRules now{model_.rules(), model_.inbox().pending};
    if (shownRules_ == now) {
        // A flipped switch shows the model's flag until the saved list says otherwise.
        for (int row = 0; row < rules_->count(); ++row) {
            // setChecked() emits toggled when the state changes, which would call setEnabled() on
            // the model as if the user had flipped the switch. The row index fits now.rules
            // because the rows were built from an equal list.
            const QSignalBlocker blocker(ruleSwitch(row));
            ruleSwitch(row)->setChecked(now.rules.at(row).enabled);
        }
        return;
    }
    shownRules_ = now;
    rules_->clear();
    for (const PluginAutomationRule& rule : now.rules) {
        // The handlers keep a copy of the id, not the rule or the row number, so a click still
        // means the same rule if the list has since been replaced.
        const QUuid id = rule.id;
        const bool pending = now.pending.contains(id);
        auto* row = new QWidget(rules_);
        auto* layout = new QVBoxLayout(row);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(5);
        auto* toggle = new QCheckBox(row);
        toggle->setObjectName(QStringLiteral("ruleSwitch"));
        setPlainButtonText(toggle, rule.title);
        toggle->setChecked(rule.enabled);
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool enabled) { model_.setEnabled(id, enabled); });
        layout->addWidget(toggle);
        QLabel* line = captionLabel(row, false, summary(rule));
        line->setObjectName(QStringLiteral("ruleSummary"));
        layout->addWidget(line);
        auto* buttons = new QHBoxLayout();
        QPushButton* run = pushButton(pending ? QStringLiteral("Run Pending Chain") : QStringLiteral("Run"), row,
                                      QStringLiteral("ruleRun"));
        // A disabled rule can't be run from here, even with a run pending; Dismiss and Delete stay
        // available.
        run->setEnabled(rule.enabled);
        connect(run, &QPushButton::clicked, this, [this, id] { model_.run(id); });
        buttons->addWidget(run);
        if (pending) {
            QPushButton* dismiss = pushButton(QStringLiteral("Dismiss"), row, QStringLiteral("ruleDismiss"));
            connect(dismiss, &QPushButton::clicked, this, [this, id] { model_.dismiss(id); });
            buttons->addWidget(dismiss);
        }
        buttons->addStretch(1);
        QPushButton* remove = pushButton(QStringLiteral("Delete"), row, QStringLiteral("ruleDelete"));
        connect(remove, &QPushButton::clicked, this, [this, id] { model_.deleteRule(id); });
        buttons->addWidget(remove);
        layout->addLayout(buttons);

        auto* item = new QListWidgetItem(rules_);
        // The list doesn't measure a widget set on an item, so the item needs the row's size hint.
        // setItemWidget() hands the row to the list, and clear() disposes of it with the item.
        item->setSizeHint(row->sizeHint());
        rules_->setItemWidget(item, row);
    }
}

QWidget* PluginAutomationView::ruleRow(int row) const {
    // item() gives null for a row outside the list, and the accessors below pass that on as null.
    QListWidgetItem* item = rules_->item(row);
    return item ? rules_->itemWidget(item) : nullptr;
}

QCheckBox* PluginAutomationView::ruleSwitch(int row) const {
    QWidget* widget = ruleRow(row);
    return widget ? widget->findChild<QCheckBox*>(QStringLiteral("ruleSwitch")) : nullptr;
}

QLabel* PluginAutomationView::ruleSummary(int row) const {
    QWidget* widget = ruleRow(row);
    return widget ? widget->findChild<QLabel*>(QStringLiteral("ruleSummary")) : nullptr;
}

QPushButton* PluginAutomationView::ruleRunButton(int row) const {
    QWidget* widget = ruleRow(row);
    return widget ? widget->findChild<QPushButton*>(QStringLiteral("ruleRun")) : nullptr;
}

QPushButton* PluginAutomationView::ruleDismissButton(int row) const {
    QWidget* widget = ruleRow(row);
    // Null also for a rule without a pending run, whose row is built without this button.
    return widget ? widget->findChild<QPushButton*>(QStringLiteral("ruleDismiss")) : nullptr;
}

QPushButton* PluginAutomationView::ruleDeleteButton(int row) const {
    QWidget* widget = ruleRow(row);
    return widget ? widget->findChild<QPushButton*>(QStringLiteral("ruleDelete")) : nullptr;
}

// MARK: The editor

void PluginAutomationView::rebuildChoices() {
    // The count check matters on the first call: with no choices yet both lists are empty and
    // equal, but the picker still needs its placeholder entry.
    if (model_.choices() == shownChoices_ && job_->count() > 0)
        return;
    shownChoices_ = model_.choices();
    const QString selected = job_->currentData().toString();
    // Clearing and refilling moves the current index. Without the blocker each move would run
    // updateEditor() on a half-filled list.
    const QSignalBlocker blocker(job_);
    job_->clear();
    job_->addItem(QStringLiteral("Choose a job"), QString());
    for (const PluginAutomationChoice& choice : shownChoices_)
        job_->addItem(pluginItemTitle(choice.item.pluginName, choice.item.job.title), choice.id());
    // The chosen job stays chosen while it is listed.
    job_->setCurrentIndex(std::max(0, job_->findData(selected)));
}

void PluginAutomationView::updateEditor() {
    const auto trigger = static_cast<PluginAutomationTrigger>(trigger_->currentData().toInt());
    // Hiding the field keeps its text, so switching the trigger back brings the filter back.
    matching_->setVisible(takesMatching(trigger));
    const QString placeholder = trigger == PluginAutomationTrigger::jobCompleted
                                    ? QStringLiteral("Exact plugin/job (optional)")
                                    : QStringLiteral("Exact table name (optional)");
    matching_->setPlaceholderText(placeholder);
    matching_->setAccessibleName(placeholder);

    const QString selected = job_->currentData().toString();
    const bool listed =
        std::any_of(shownChoices_.cbegin(), shownChoices_.cend(),
                    [&selected](const PluginAutomationChoice& choice) { return choice.id() == selected; });
    addStep_->setEnabled(!selected.isEmpty() && listed && composed_.size() < automationLimits::steps);
    clearSteps_->setEnabled(!composed_.isEmpty());
    steps_->setText(stepsText(composed_));
    enableRule_->setEnabled(!name_->text().isEmpty() && !composed_.isEmpty() &&
                            model_.rules().size() < automationLimits::rules);
}

void PluginAutomationView::addStep() {
    // The limit is tested here too, although updateEditor() disables the button when it is
    // reached. A job may be added more than once, since the steps already composed aren't
    // compared.
    const QString selected = job_->currentData().toString();
    if (composed_.size() >= automationLimits::steps)
        return;
    // Only a job the plugins list now can be added.
    for (const PluginAutomationChoice& choice : model_.choices()) {
        if (choice.id() == selected) {
            composed_.append(choice.step());
            break;
        }
    }
    updateEditor();
}

void PluginAutomationView::enableRule() {
    const auto trigger = static_cast<PluginAutomationTrigger>(trigger_->currentData().toInt());
    // createUuid() gives each press a new id, so pressing twice makes two separate rules with the
    // same content. The new rule starts switched on, and a filter left in the hidden field is
    // dropped for a trigger that takes none.
    PluginAutomationRule rule{QUuid::createUuid(), name_->text(), true, trigger,
                              takesMatching(trigger) ? matching_->text() : QString(), composed_};
    // The editor keeps its entries.
    model_.changeRules(model_.rules() + QList<PluginAutomationRule>{std::move(rule)});
}

} // namespace orvik
