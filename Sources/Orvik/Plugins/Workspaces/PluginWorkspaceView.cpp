/*
 * Builds the workspaces dialog once and then keeps it in step with its model. The constructor lays
 * out both faces, the list and the entered workspace, and connects the signals; a click calls the
 * model, and the model's signals come back to `update` or `followSheets`, which read the state
 * afresh. `update` switches the visible face and calls `rebuildRows` and `rebuildWorkspace`, which
 * do work only when the ids they were built for differ. The model is held by reference, also by
 * the sheet callbacks, so it has to outlive the dialog.
 */
#include "Orvik/Plugins/Workspaces/PluginWorkspaceView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/RawDatabaseButton.h"
#include "Orvik/Plugins/Inspectors/InspectorView.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormView.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvik {

namespace {

constexpr int sidePadding = 20;

} // namespace

PluginWorkspaceView::PluginWorkspaceView(PluginWorkspaceModel& model, std::function<void()> viewRawDatabase,
                                         QWidget* parent)
    : QDialog(parent), model_(model),
      jobSheet_(
          this, [this] { return new PluginJobView(model_.jobModel(), false, this); }, [this] { model_.dismissJob(); }),
      recordSheet_(
          this, [this] { return new PluginRecordFormView(model_.recordModel(), this); },
          [this] { model_.dismissRecordForm(); }) {
    setObjectName(QStringLiteral("pluginWorkspaces"));
    setWindowTitle(QStringLiteral("Workspaces"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(760, 740);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addLayout(buildHeader(std::move(viewRawDatabase)));
    column->addLayout(buildErrorRow());
    column->addWidget(buildList(), 1);
    column->addWidget(buildEntered(), 1);
    connectModel();
    // Signals sent before `connectModel` did not reach this dialog, so the current state is read
    // once by hand; the next call does the same for a sheet whose flag is already set.
    update();
    followSheets();
}

// MARK: Layout

QHBoxLayout* PluginWorkspaceView::buildHeader(std::function<void()> viewRawDatabase) {
    auto* header = new QHBoxLayout();
    header->setContentsMargins(sidePadding, 16, sidePadding, 0);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("workspaceTitle"));
    title_->setFont(titleFont(title_->font()));
    header->addWidget(title_, 1, Qt::AlignVCenter);
    raw_ = new RawDatabaseButton(std::move(viewRawDatabase), this);
    header->addWidget(raw_, 0, Qt::AlignVCenter);
    return header;
}

QHBoxLayout* PluginWorkspaceView::buildErrorRow() {
    auto* errorRow = new QHBoxLayout();
    errorRow->setContentsMargins(sidePadding, 0, sidePadding, 0);
    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("workspaceError"));
    errorRow->addWidget(error_);
    return errorRow;
}

QWidget* PluginWorkspaceView::buildList() {
    list_ = new QWidget(this);
    auto* list = new QVBoxLayout(list_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    checking_ = new QWidget(list_);
    checking_->setObjectName(QStringLiteral("workspaceChecking"));
    auto* checking = new QHBoxLayout(checking_);
    checking->setContentsMargins(sidePadding, sidePadding, sidePadding, sidePadding);
    checking->setSpacing(8);
    checking->addWidget(busyIndicator(checking_));
    checking->addWidget(new QLabel(QStringLiteral("Checking compatible workspaces…"), checking_));
    checking->addStretch();
    list->addWidget(checking_);
    empty_ = new QLabel(
        QStringLiteral("No matching workspaces. Enable a bundled workspace plugin in Installed plugins."), list_);
    empty_->setObjectName(QStringLiteral("workspaceEmpty"));
    empty_->setWordWrap(true);
    empty_->setContentsMargins(sidePadding, sidePadding, sidePadding, sidePadding);
    list->addWidget(empty_);
    list->addWidget(buildRowsArea(), 1);
    return list_;
}

QScrollArea* PluginWorkspaceView::buildRowsArea() {
    // Made without a parent because `setWidget` below hands it to the scroll area, which then owns
    // it; its layout is in place before that, as QScrollArea requires.
    auto* rowsContent = new QWidget();
    rows_ = new QVBoxLayout(rowsContent);
    rows_->setContentsMargins(sidePadding, 0, sidePadding, sidePadding);
    rows_->setSpacing(0);
    // This stretch stays the last item and pushes the rows to the top; `rebuildRows` counts on
    // finding it there.
    rows_->addStretch();
    auto* rowsArea = new QScrollArea(list_);
    rowsArea->setObjectName(QStringLiteral("workspaceRows"));
    rowsArea->setWidget(rowsContent);
    rowsArea->setWidgetResizable(true);
    rowsArea->setFrameShape(QFrame::NoFrame);
    rowsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return rowsArea;
}

QWidget* PluginWorkspaceView::buildEntered() {
    entered_ = new QWidget(this);
    auto* entered = new QVBoxLayout(entered_);
    entered->setContentsMargins(0, 0, 0, 0);
    entered->setSpacing(8);
    entered->addLayout(buildControls());
    page_ = new PluginInspectorView(model_.inspector(), true, entered_);
    // The page takes the height the controls above leave, at the panel's full width.
    page_->setMinimumHeight(0);
    page_->setMaximumHeight(QWIDGETSIZE_MAX);
    entered->addWidget(page_, 1);
    return entered_;
}

QHBoxLayout* PluginWorkspaceView::buildControls() {
    auto* controls = new QHBoxLayout();
    controls->setContentsMargins(sidePadding, 0, sidePadding, 0);
    controls->setSpacing(8);
    auto* pageLabel = new QLabel(QStringLiteral("Page"), entered_);
    controls->addWidget(pageLabel);
    picker_ = new QComboBox(entered_);
    picker_->setObjectName(QStringLiteral("workspacePage"));
    picker_->setAccessibleName(QStringLiteral("Page"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pageLabel->setBuddy(picker_);
    controls->addWidget(picker_);
    controls->addSpacing(12);
    // `rebuildWorkspace` fills the menus of this button and of Records through `menu()` without a
    // check, so both must come with a menu attached.
    jobs_ = menuButton(QStringLiteral("Jobs"), entered_, QStringLiteral("workspaceJobs"));
    controls->addWidget(jobs_);
    records_ = menuButton(QStringLiteral("Records"), entered_, QStringLiteral("workspaceRecords"));
    controls->addWidget(records_);
    controls->addStretch();
    return controls;
}

void PluginWorkspaceView::connectModel() {
    // `activated` reports only the user's choices, including a choice of the page already shown,
    // which `selectPage` serves by starting it afresh. `currentIndexChanged` would miss that
    // second case.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            model_.selectPage(picker_->itemData(index).toString());
    });
    connect(&model_, &PluginWorkspaceModel::changed, this, &PluginWorkspaceView::update);
    connect(&model_, &PluginWorkspaceModel::busyChanged, this, &PluginWorkspaceView::update);
    // The Jobs button also depends on whether the page is running, and that is the inspector's own
    // signal.
    connect(&model_.inspector(), &PluginInspectorModel::busyChanged, this, &PluginWorkspaceView::update);
    connect(&model_, &PluginWorkspaceModel::sheetsChanged, this, &PluginWorkspaceView::followSheets);
}

PluginWorkspaceView::~PluginWorkspaceView() = default;

void PluginWorkspaceView::reject() {
    // QDialog sends Escape here. With an action, the button decides what happens and this call
    // does not close the dialog itself; without one, Escape closes it as QDialog does by default.
    if (raw_->hasAction()) {
        raw_->press();
        return;
    }
    QDialog::reject();
}

void PluginWorkspaceView::closeEvent(QCloseEvent* event) {
    // QDialog's own `closeEvent` would call `reject`, which is overridden above to press the
    // button. Calling `done` directly ends the dialog with the same result code and skips that.
    QDialog::done(QDialog::Rejected);
    event->accept();
}

// The cast holds because the slot's maker, set in the constructor, creates nothing but this type;
// a null pointer stays null.
PluginJobView* PluginWorkspaceView::jobSheet() const { return static_cast<PluginJobView*>(jobSheet_.sheet()); }
PluginRecordFormView* PluginWorkspaceView::recordSheet() const {
    return static_cast<PluginRecordFormView*>(recordSheet_.sheet());
}

QStringList PluginWorkspaceView::rowTitles() const {
    QStringList titles;
    for (const QLabel* label : rowTitles_)
        titles.append(label->text());
    return titles;
}

// MARK: Following the model

void PluginWorkspaceView::update() {
    const std::optional<InstalledWorkspace>& active = model_.active();
    setPlainLabel(title_, active ? isolatedPluginText(active->workspace.title) : QStringLiteral("Workspaces"));
    const std::optional<QString>& error = model_.error();
    setPlainLabel(error_, error.value_or(QString()));
    error_->setVisible(error.has_value());

    list_->setVisible(!active);
    entered_->setVisible(active.has_value());
    checking_->setVisible(model_.busy());
    // Shown only for a finished listing that found nothing: during the listing the checking row is
    // there, and with an error its sentence explains the gap.
    empty_->setVisible(!model_.busy() && model_.matches().isEmpty() && !error);
    rebuildRows();
    rebuildWorkspace();
    if (!active)
        return;

    for (int index = 0; index < picker_->count(); ++index) {
        // Pages are matched by id, since two could share a title. If no item carries the id, the
        // picker stays as it is.
        if (picker_->itemData(index).toString() == model_.pageID()) {
            const QSignalBlocker blocker(picker_);
            picker_->setCurrentIndex(index);
        }
    }
    // `openJob` is ignored while the listing or the page runs, so the button is disabled for as
    // long.
    jobs_->setEnabled(!model_.busy() && !model_.inspector().busy());
}

void PluginWorkspaceView::rebuildRows() {
    QStringList ids;
    for (const InstalledWorkspace& workspace : model_.matches())
        ids.append(workspace.id());
    // `update` also runs on each busy change; rows whose ids and order are the same are kept, so
    // the buttons are not replaced under the user's pointer.
    if (ids == shownRows_)
        return;
    shownRows_ = ids;
    // These lists hold bare pointers into the rows about to be deleted, so they are emptied first.
    openButtons_.clear();
    rowTitles_.clear();
    // Every row but the final stretch goes.
    while (rows_->count() > 1) {
        // `takeAt` hands over the layout item, whose deletion would leave the widget alive, so
        // both are deleted; the labels and the button go with the row, their parent. With two rows
        // the count is 3, two rounds bring it to 1, and the stretch is left.
        QLayoutItem* item = rows_->takeAt(0);
        delete item->widget();
        delete item;
    }
    QWidget* content = rows_->parentWidget();
    int position = 0;
    for (const InstalledWorkspace& workspace : model_.matches()) {
        auto* row = new QWidget(content);
        auto* layout = new QVBoxLayout(row);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(6);
        auto* title = new QLabel(row);
        title->setObjectName(QStringLiteral("workspaceRowTitle"));
        title->setFont(headlineFont(title->font()));
        setPlainLabel(title, isolatedPluginLines(workspace.workspace.title));
        layout->addWidget(title);
        rowTitles_.append(title);
        if (!workspace.workspace.description.isEmpty())
            layout->addWidget(captionLabel(row, true, isolatedPluginLines(workspace.workspace.description)));
        QPushButton* open = pushButton(QStringLiteral("Open Workspace"), row);
        open->setAccessibleDescription(workspace.workspace.title);
        // The id is captured by value: the loop variable refers into the model's list, which may
        // be replaced before the click.
        connect(open, &QPushButton::clicked, this, [this, id = workspace.id()] { model_.enter(id); });
        layout->addWidget(open, 0, Qt::AlignLeft);
        openButtons_.append(open);
        rows_->insertWidget(position++, row);
    }
}

void PluginWorkspaceView::rebuildWorkspace() {
    const std::optional<InstalledWorkspace>& active = model_.active();
    const QString id = active ? active->id() : QString();
    // For the same workspace the picker and menus stay, so a busy change does not empty a menu the
    // user has open.
    if (id == shownWorkspace_)
        return;
    shownWorkspace_ = id;
    {
        const QSignalBlocker blocker(picker_);
        picker_->clear();
        if (active) {
            // Plain text: a combo box never reads its items as markup.
            for (const PluginWorkspacePage& page : active->workspace.pages)
                picker_->addItem(isolatedPluginText(page.title), page.id);
        }
    }

    QMenu* menu = jobs_->menu();
    // Clearing a QMenu deletes the actions it owns, and the connections made for the previous
    // workspace go with them.
    menu->clear();
    if (active) {
        for (const InstalledJob& job : active->jobs) {
            QAction* action = menu->addAction(QString());
            setPlainActionText(action, isolatedPluginText(job.job.title));
            connect(action, &QAction::triggered, this, [this, id = job.job.id] { model_.openJob(id); });
        }
    }
    // A workspace without jobs shows no button rather than an empty menu; Records is treated the
    // same way below.
    jobs_->setVisible(active && !active->jobs.isEmpty());

    menu = records_->menu();
    menu->clear();
    const QList<PluginRecordForm> forms = active ? active->workspace.forms.value_or(QList<PluginRecordForm>())
                                                 : QList<PluginRecordForm>();
    for (const PluginRecordForm& form : forms) {
        QAction* action = menu->addAction(QString());
        setPlainActionText(action, isolatedPluginText(form.title));
        connect(action, &QAction::triggered, this, [this, id = form.id] { model_.openRecordForm(id); });
    }
    records_->setVisible(!forms.isEmpty());
}

void PluginWorkspaceView::followSheets() {
    // The signal does not say which flag changed, so both are passed on each time.
    jobSheet_.follow(model_.jobShown());
    recordSheet_.follow(model_.recordShown());
}

} // namespace orvik
