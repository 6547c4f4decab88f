#include "Orvik/Query/QueryView.h"

#include "Orvik/Kit/Icons.h"

#include "Orvik/Preview/CellPreviewModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Query/QueryResultGrid.h"
#include "Orvik/Query/SQLEditor.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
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
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    alert.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    alert.exec();
    return alert.clickedButton() == runAnyway;
}

// The cell preview sheet of a result cell: the value as text, or why it cannot be shown.
class QueryPreviewSheet : public QDialog {
public:
    QueryPreviewSheet(CellPreviewModel& preview, QWidget* parent) : QDialog(parent), preview_(&preview) {
        setWindowModality(Qt::WindowModal);
        resize(560, 380);
        auto* layout = new QVBoxLayout(this);
        title_ = new QLabel(this);
        QFont titleFont = title_->font();
        titleFont.setBold(true);
        title_->setFont(titleFont);
        detail_ = new QLabel(this);
        text_ = new QPlainTextEdit(this);
        text_->setReadOnly(true);
        text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(title_);
        layout->addWidget(detail_);
        layout->addWidget(text_, 1);
        layout->addWidget(buttons);
        for (auto signal : {&CellPreviewModel::titleChanged, &CellPreviewModel::busyChanged,
                            &CellPreviewModel::previewChanged, &CellPreviewModel::errorChanged})
            connect(&preview, signal, this, [this] { refresh(); });
        refresh();
    }

private:
    void refresh() {
        if (!preview_)
            return;
        setWindowTitle(preview_->title());
        title_->setText(preview_->title());
        if (preview_->error()) {
            detail_->setText(*preview_->error());
            text_->clear();
        } else if (preview_->busy()) {
            detail_->setText(QStringLiteral("Loading\u2026"));
            text_->clear();
        } else if (const std::optional<CellPreview>& value = preview_->preview()) {
            detail_->setText(QStringLiteral("%1 \u00b7 %2 bytes%3")
                                 .arg(value->storageType)
                                 .arg(value->totalBytes)
                                 .arg(value->truncated() ? QStringLiteral(" (beginning shown)") : QString()));
            text_->setPlainText(value->text ? *value->text : QString::fromLatin1(value->bytes.toHex(' ')));
        }
    }

    QPointer<CellPreviewModel> preview_;
    QLabel* title_;
    QLabel* detail_;
    QPlainTextEdit* text_;
};

} // namespace

QueryView::QueryView(QueryModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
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
    history_ = new QToolButton(bar);
    history_->setText(QStringLiteral("History"));
    history_->setPopupMode(QToolButton::InstantPopup);
    history_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    historyMenu_ = new QMenu(history_);
    history_->setMenu(historyMenu_);
    status_ = new QLabel(bar);
    QFont caption = status_->font();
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
    layout->addWidget(grid_, 1);

    // The window asks before a text that can change or remove data runs; tests replace it.
    const QPointer<QueryView> self(this);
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
    for (QKeySequence key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, run_, &QPushButton::click);
    }
    connect(editor_, &SQLEditor::runRequested, run_, &QPushButton::click);
    connect(historyMenu_, &QMenu::aboutToShow, this, &QueryView::rebuildHistoryMenu);
    connect(&model, &QueryModel::historyChanged, this, &QueryView::rebuildHistoryMenu);
    connect(&model, &QueryModel::busyChanged, this, &QueryView::updateStatus);
    connect(&model, &QueryModel::statusChanged, this, &QueryView::updateStatus);
    connect(&model, &QueryModel::previewShownChanged, this, &QueryView::followPreview);
    rebuildHistoryMenu();
    updateStatus();
}

QueryView::~QueryView() = default;

void QueryView::rebuildHistoryMenu() {
    historyMenu_->clear();
    if (!model_)
        return;
    const QPointer<QueryModel> target(model_);
    for (const QString& entry : model_->history()) {
        QString title = entry.left(historyTitleLength);
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = historyMenu_->addAction(title);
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
    if (model_)
        status_->setText(model_->busy() ? QStringLiteral("Running\u2026") : model_->status());
}

void QueryView::followPreview() {
    if (!model_)
        return;
    if (model_->previewShown() && !previewSheet_) {
        auto* sheet = new QueryPreviewSheet(model_->cellPreview(), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        const QPointer<QueryModel> target(model_);
        connect(sheet, &QDialog::finished, this, [target] {
            if (!target)
                return;
            target->setPreviewShown(false);
            target->cellPreview().close();
        });
        previewSheet_ = sheet;
        sheet->open();
    } else if (!model_->previewShown() && previewSheet_) {
        previewSheet_->close();
    }
}

} // namespace orvik
