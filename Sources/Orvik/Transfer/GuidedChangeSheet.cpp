/*
 * Builds the common lower half of a guided dialog and ties it to a GuidedChangeModel. A subclass
 * fills the top of its layout, calls addReviewAndButtons once with three callbacks, and calls
 * updateButtons from its own refresh, so the enabled and visible state is worked out from the
 * model and not stored here. The review view and the buttons start as null pointers, so
 * updateButtons must not run before addReviewAndButtons. Saving goes through confirmSave, whose
 * message box leads to the model's commit.
 */
#include "Orvik/Transfer/GuidedChangeSheet.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Transfer/ChangeReviewView.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

GuidedChangeSheet::GuidedChangeSheet(GuidedChangeModel& model, QWidget* parent) : QDialog(parent), model_(model) {}

void GuidedChangeSheet::confirmSave(const QString& question, const QString& explanation) {
    // The box deletes itself on closing and the QPointer then turns null, so this guard needs no
    // reset and a later save can ask again.
    if (confirmation_)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, question, question, QMessageBox::NoButton, this);
    box->setInformativeText(explanation);
    QPushButton* save = box->addButton(QStringLiteral("Create Snapshot and Save"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Only the accept button commits. Cancel, or Escape acting as Cancel, leaves the model and its
    // review as they were.
    connect(box, &QMessageBox::buttonClicked, this, [this, save](QAbstractButton* clicked) {
        if (clicked == save)
            model_.commit();
    });
    confirmation_ = box;
    box->open();
}

void GuidedChangeSheet::addReviewAndButtons(QVBoxLayout* layout, std::function<void()> preview,
                                            std::function<void()> save, std::function<void()> update) {
    review_ = new ChangeReviewView(model_, this);
    layout->addWidget(review_);

    auto* buttons = new QHBoxLayout();
    done_ = new QPushButton(QStringLiteral("Done"), this);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in one of the
    // sheet's text fields could press one of them.
    done_->setAutoDefault(false);
    buttons->addWidget(done_);
    progress_ = busyIndicator(this);
    buttons->addWidget(progress_);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    preview_ = new QPushButton(QStringLiteral("Preview Changes"), this);
    preview_->setAutoDefault(false);
    buttons->addWidget(preview_);
    save_ = new QPushButton(QStringLiteral("Snapshot and Save\u2026"), this);
    save_->setAutoDefault(false);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    connect(done_, &QPushButton::clicked, this, [this] {
        model_.close();
        accept();
    });
    connect(cancel_, &QPushButton::clicked, &model_, &GuidedChangeModel::cancel);
    connect(preview_, &QPushButton::clicked, this, std::move(preview));
    connect(save_, &QPushButton::clicked, this, std::move(save));
    // `update` serves two connections and is therefore copied, while `preview` and `save` are each
    // used once and can be moved.
    connect(&model_, &GuidedChangeModel::busyChanged, this, update);
    connect(&model_, &GuidedChangeModel::reviewChanged, this, update);
    // The sheet follows the height of its content (the review, the status and error lines).
    connect(&model_, &GuidedChangeModel::statusChanged, this, &GuidedChangeSheet::fitContent);
    connect(&model_, &GuidedChangeModel::errorChanged, this, &GuidedChangeSheet::fitContent);
}

void GuidedChangeSheet::updateButtons(bool canPreview) {
    const bool busy = model_.busy();
    done_->setEnabled(!busy);
    progress_->setVisible(busy);
    cancel_->setVisible(busy);
    preview_->setEnabled(!busy && canPreview);
    const std::optional<ChangeReview>& review = model_.review();
    // Rows to insert and rows to update both count: 0 inserted and 3 updated enable Save, while a
    // review with 0 of each, or no review, does not.
    save_->setEnabled(!busy && review && review->inserted + review->updated > 0);
}

void GuidedChangeSheet::fitContent() {
    // Activating the layout first makes adjustSize work from the current content, not from a size
    // hint computed before a row or line was shown or hidden.
    if (QLayout* content = layout())
        content->activate();
    adjustSize();
}

void GuidedChangeSheet::reject() {
    // Escape must not leave a preview or a save running without its sheet.
    if (model_.busy())
        return;
    QDialog::reject();
}

// The title bar's close button arrives here, so the busy check of reject is repeated and the event
// is ignored.
void GuidedChangeSheet::closeEvent(QCloseEvent* event) {
    if (model_.busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace orvik
