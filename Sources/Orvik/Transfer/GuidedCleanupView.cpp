/*
 * Collects the inputs of a row clean-up and passes them to the guided change model. The pickers
 * and fields are the only store of the inputs: column, operation and selectedOnly read them when
 * the preview is requested. An edit of an input invalidates the model's review and then refreshes
 * the sheet through updateState, which also runs when the model's work or review changes. The
 * shared base sheet supplies the review, the buttons and the confirmation that leads to the
 * commit.
 */
#include "Orvik/Transfer/GuidedCleanupView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Transfer/ChangeReviewView.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

GuidedCleanupView::GuidedCleanupView(GuidedChangeModel& model, QList<DatabaseColumn> columns, QWidget* parent)
    : GuidedChangeSheet(model, parent), columns_(std::move(columns)) {
    setObjectName(QStringLiteral("guidedCleanupView"));
    setWindowTitle(QStringLiteral("Clean Up Rows"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(760);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* title = new QLabel(QStringLiteral("Clean Up Rows"), this);
    title->setFont(titleFont(title->font()));
    layout->addWidget(title);

    form_ = new QWidget(this);
    auto* form = new QFormLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    scope_ = new QComboBox(form_);
    scope_->setObjectName(QStringLiteral("scope"));
    // The item data carries the meaning and selectedOnly reads it, so the wording and the order of
    // the two choices can change without touching the logic.
    scope_->addItem(QStringLiteral("Selected rows"), true);
    scope_->addItem(QStringLiteral("Current filtered result (all rows if no filter)"), false);
    form->addRow(QStringLiteral("Scope"), scope_);

    column_ = new QComboBox(form_);
    column_->setObjectName(QStringLiteral("column"));
    // Generated columns and columns with a non-zero primaryKey are not offered. With id
    // (primaryKey 1), name (primaryKey 0) and a generated total, the picker holds only name.
    for (const DatabaseColumn& candidate : std::as_const(columns_))
        if (!candidate.generated && candidate.primaryKey == 0)
            column_->addItem(candidate.name);
    // The first offered column is chosen when the sheet appears.
    column_->setCurrentIndex(column_->count() > 0 ? 0 : -1);
    form->addRow(QStringLiteral("Column"), column_);

    operation_ = new QComboBox(form_);
    operation_->setObjectName(QStringLiteral("operation"));
    // The enum value travels as an int in the item data and operation() casts it back, so the row
    // order of cleanupOperations does not matter to the reader.
    for (const CleanupOperationRow& row : cleanupOperations)
        operation_->addItem(row.title.toString(), static_cast<int>(row.operation));
    form->addRow(QStringLiteral("Operation"), operation_);

    find_ = new QLineEdit(form_);
    find_->setObjectName(QStringLiteral("find"));
    find_->setAccessibleName(QStringLiteral("Find literal text"));
    form->addRow(QStringLiteral("Find literal text"), find_);
    replacement_ = new QLineEdit(form_);
    replacement_->setObjectName(QStringLiteral("replacement"));
    replacement_->setAccessibleName(QStringLiteral("Replace with"));
    form->addRow(QStringLiteral("Replace with"), replacement_);
    layout->addWidget(form_);

    layout->addWidget(captionLabel(this, true,
                                   QStringLiteral("Text cells only. NULL and other types stay unchanged. Requires a "
                                                  "stable primary key; triggers, foreign-key dependencies and "
                                                  "generated columns are not supported yet.")));

    // The callbacks read the fields at the click, not now, so a preview uses the inputs as they
    // stand at that moment.
    addReviewAndButtons(
        layout,
        [this] { model_.prepareCleanup(column(), operation(), find_->text(), replacement_->text(), selectedOnly()); },
        [this] { confirmSave(); }, [this] { updateState(); });

    // A review never outlives the inputs it was made from.
    const auto inputChanged = [this] {
        // Invalidating comes before the refresh because updateState reads the model's review to
        // decide whether Save is enabled.
        model_.invalidate();
        updateState();
    };
    // Connected after the pickers are filled: adding the first item changes the current index,
    // which would otherwise count as an edit while the sheet is still being built.
    connect(scope_, &QComboBox::currentIndexChanged, this, inputChanged);
    connect(column_, &QComboBox::currentIndexChanged, this, inputChanged);
    connect(operation_, &QComboBox::currentIndexChanged, this, inputChanged);
    connect(find_, &QLineEdit::textChanged, this, inputChanged);
    connect(replacement_, &QLineEdit::textChanged, this, inputChanged);

    // Sets the first state by hand, since none of the connected signals has fired yet.
    updateState();
}

QString GuidedCleanupView::column() const { return column_->currentIndex() >= 0 ? column_->currentText() : QString(); }

CleanupOperation GuidedCleanupView::operation() const {
    return static_cast<CleanupOperation>(operation_->currentData().toInt());
}

bool GuidedCleanupView::selectedOnly() const { return scope_->currentData().toBool(); }

void GuidedCleanupView::updateState() {
    const bool busy = model_.busy();
    // The inputs are locked while the model works, so the user cannot edit them away from the
    // preview or save in progress.
    form_->setEnabled(!busy);
    // The cast holds because the constructor gives form_ a QFormLayout; another layout type there
    // would break it.
    auto* form = static_cast<QFormLayout*>(form_->layout());
    const bool replacing = operation() == CleanupOperation::replace;
    // Hiding the whole row takes the label along with its field. The typed text stays in the
    // hidden fields and is still passed to prepareCleanup.
    form->setRowVisible(find_, replacing);
    form->setRowVisible(replacement_, replacing);
    updateButtons(!column().isEmpty());
    // Must follow the row changes, so that the sheet takes the height of the rows now visible.
    fitContent();
}

void GuidedCleanupView::confirmSave() {
    // The qualification is needed: this class's confirmSave without arguments hides the base
    // method of the same name.
    GuidedChangeSheet::confirmSave(QStringLiteral("Save exactly these reviewed changes?"),
                                   QStringLiteral("All changes commit together. An intervening database change requires a "
                                           "new preview. This operation is not part of cell Undo; its recovery copy "
                                           "is in Snapshots."));
}

} // namespace orvik
