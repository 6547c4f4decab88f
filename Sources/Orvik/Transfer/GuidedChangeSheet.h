#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class ChangeReviewView;
class GuidedChangeModel;

// What the clean-up and CSV reconcile sheets share: the review and the row of Done, progress,
// Cancel, "Preview Changes" and "Snapshot and Save…"; neither can be dismissed while the model
// works (Escape, closing), and saving asks first, committing only through "Create Snapshot and
// Save".
class GuidedChangeSheet : public QDialog {
    Q_OBJECT
public:
    GuidedChangeSheet(GuidedChangeModel& model, QWidget* parent);

    // The save confirmation while it is shown.
    QMessageBox* confirmation() const { return confirmation_; }

    ChangeReviewView* reviewView() const { return review_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* previewButton() const { return preview_; }
    QPushButton* saveButton() const { return save_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Shows the save confirmation (once at a time) with this question and explanation.
    void confirmSave(const QString& question, const QString& explanation);
    // Adds the review and the button row to `layout`. Done closes the model and the sheet, Cancel
    // cancels its work; `preview` and `save` answer the two other buttons, and `update` runs when
    // the model's work or review changes. The sheet follows its content's height.
    void addReviewAndButtons(QVBoxLayout* layout, std::function<void()> preview, std::function<void()> save,
                             std::function<void()> update);
    // The buttons for the model's state: Preview only when `canPreview`, Save only for a review
    // that changes rows.
    void updateButtons(bool canPreview);
    void fitContent();

    GuidedChangeModel& model_;

private:
    QPointer<QMessageBox> confirmation_;
    ChangeReviewView* review_ = nullptr;
    QPushButton* done_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* preview_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace orvik
