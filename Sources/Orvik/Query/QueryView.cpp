/*
 * Builds the query page and ties its widgets to the QueryModel. The button, the shortcuts and the
 * editor's run request all end in a click of Run, which starts the model; the model's signals then
 * bring back the status text, the history and the preview state. The constructor also gives the
 * model a callback that asks the user before a destructive query. The model is not owned here, so
 * callbacks that can outlast it hold guarded pointers.
 */
#include "Orvik/Query/QueryView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/Icons.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/WindowModalChildren.h"

#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Preview/CellPreviewView.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Query/QueryResultGrid.h"
#include "Orvik/Query/SQLEditor.h"
#include "OrvikCore/Database/SQLText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvik {

namespace {

// The window's destructive-query question: "Run a potentially destructive query?".
bool confirmDestructiveQuery(QWidget* parent) {
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Run a potentially destructive query?"),
                      QStringLiteral("Run a potentially destructive query?"), QMessageBox::NoButton, parent);
    alert.setInformativeText(QStringLiteral("This SQL can change or remove data. Schema changes should be made in "
                                            "Structure to create a safety backup."));
    QPushButton* runAnyway = alert.addButton(QStringLiteral("Run Anyway"), QMessageBox::AcceptRole);
    // Cancel is both the default and the escape button, so neither Return nor Escape can start the
    // query by accident.
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    // A window-modal box needs a parent window to block; without one it blocks the whole
    // application.
    alert.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    execSheet(alert);
    // Only an explicit click on Run Anyway gives true; however else the box ends, the query counts
    // as refused.
    return alert.clickedButton() == runAnyway;
}

} // namespace

// The slot's first callback builds the preview view when it is needed, the others report back to
// the model. They can capture this because the slot is a member and goes with the view.
QueryView::QueryView(QueryModel& model, QWidget* parent)
    : QWidget(parent), model_(&model),
      preview_(
          this, [this] { return new CellPreviewView(model_->cellPreview(), this); },
          [this] {
              if (model_)
                  model_->setPreviewShown(false);
          },
          [this] {
              if (model_)
                  model_->cellPreview().close();
          }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    editor_ = new SQLEditor(model, this);
    layout->addWidget(editor_);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("queryBar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(7, 7, 7, 7);
    run_ = new QPushButton(QStringLiteral("Run"), bar);
    run_->setIcon(symbolIcon(Symbol::play));
    run_->setToolTip(QStringLiteral("Run the selected statements, or all of them (Ctrl+Return)"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), bar);
    history_ = menuButton(QStringLiteral("History"), bar);
    historyMenu_ = history_->menu();
    status_ = new QLabel(bar);
    QFont caption = status_->font();
    // A 10-point font becomes 8.5 points.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    barLayout->addWidget(run_);
    barLayout->addWidget(cancel_);
    barLayout->addWidget(history_);
    barLayout->addStretch(1);
    barLayout->addWidget(status_);
    layout->addWidget(bar);

    grid_ = new QueryResultGrid(model, this);
    // The grid alone has a stretch factor, so it takes the height left over by the editor and the
    // bar.
    layout->addWidget(grid_, 1);

    // The window asks before a text that can change or remove data runs; tests replace it.
    const QPointer<QueryView> self(this);
    // The model can hold this callback longer than the view lives; the question then appears
    // without a parent.
    model.confirmDestructive = [self] { return confirmDestructiveQuery(self ? self->window() : nullptr); };

    const QPointer<QueryModel> target(&model);
    connect(run_, &QPushButton::clicked, this, [target] {
        if (target)
            target->run();
    });
    connect(cancel_, &QPushButton::clicked, this, [target] {
        if (target)
            target->cancel();
    });
    // Qt reports the main Return key and the keypad's Enter as different keys, so each gets a
    // shortcut.
    for (QKeySequence key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this);
        // The shortcut works only while the focus is in this view or its children, so several open
        // query pages do not compete for the key.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Going through click() keeps the key and the button alike: a disabled button ignores it.
        connect(shortcut, &QShortcut::activated, run_, &QPushButton::click);
    }
    connect(editor_, &SQLEditor::runRequested, run_, &QPushButton::click);
    connect(historyMenu_, &QMenu::aboutToShow, this, &QueryView::rebuildHistoryMenu);
    connect(&model, &QueryModel::historyChanged, this, &QueryView::rebuildHistoryMenu);
    connect(&model, &QueryModel::busyChanged, this, &QueryView::updateStatus);
    connect(&model, &QueryModel::statusChanged, this, &QueryView::updateStatus);
    connect(&model, &QueryModel::previewShownChanged, this, &QueryView::followPreview);
    // Signals report later changes only, so the menu and the status line are filled once by hand.
    rebuildHistoryMenu();
    updateStatus();
}

QueryView::~QueryView() = default;

void QueryView::rebuildHistoryMenu() {
    // Clearing comes before the model check, so no old entries stay behind when the model is gone.
    historyMenu_->clear();
    if (!model_)
        return;
    const QPointer<QueryModel> target(model_);
    for (const QString& entry : model_->history()) {
        // Each name and literal of the query stands isolated, so none turns the rest of the line around.
        QString title = isolatedSQL(entry.left(historyTitleLength)).text;
        // A menu entry is a single line: a query with FROM on its second line shows it after a
        // space.
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QAction* item = historyMenu_->addAction(withoutMnemonic(title));
        // The slot keeps the full entry, not the shortened title. Choosing it puts the text into
        // the model without running it.
        connect(item, &QAction::triggered, this, [target, entry] {
            if (target)
                target->setSql(entry);
        });
    }
    historyMenu_->addSeparator();
    QAction* clear = historyMenu_->addAction(QStringLiteral("Clear History"));
    connect(clear, &QAction::triggered, this, [target] {
        if (target)
            target->clearHistory();
    });
}

void QueryView::updateStatus() {
    // Both busyChanged and statusChanged lead here, so the text comes out right whichever arrives
    // first: the running text hides the model's status until the run ends.
    if (model_)
        status_->setText(model_->busy() ? QStringLiteral("Running\u2026") : model_->status());
}

void QueryView::followPreview() {
    if (model_)
        preview_.follow(model_->previewShown());
}

} // namespace orvik
