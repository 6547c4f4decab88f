#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "Orvik/Transfer/GuidedChangeSheet.h"

#include <QDialog>
#include <QList>
#include <QPointer>

class QComboBox;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace orvik {

class ChangeReviewView;
class GuidedChangeModel;

// The "Clean Up Rows" sheet: one text column of the current table, one clean-up operation and a
// scope; "Preview Changes" stages the complete reviewed change, "Snapshot and Save…" commits it
// after confirmation. Every change of the inputs drops the review. Made fresh at each opening;
// it cannot be dismissed while the model works.
class GuidedCleanupView : public GuidedChangeSheet {
    Q_OBJECT
public:
    GuidedCleanupView(GuidedChangeModel& model, QList<DatabaseColumn> columns, QWidget* parent = nullptr);

    // The chosen inputs.
    QString column() const;
    CleanupOperation operation() const;
    bool selectedOnly() const;

    QComboBox* scopePicker() const { return scope_; }
    QComboBox* columnPicker() const { return column_; }
    QComboBox* operationPicker() const { return operation_; }
    QLineEdit* findField() const { return find_; }
    QLineEdit* replacementField() const { return replacement_; }
    ChangeReviewView* reviewView() const { return review_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* previewButton() const { return preview_; }
    QPushButton* saveButton() const { return save_; }
private:
    void updateState();
    void fitContent();
    void confirmSave();

    QList<DatabaseColumn> columns_;
    QWidget* form_ = nullptr;
    QComboBox* scope_ = nullptr;
    QComboBox* column_ = nullptr;
    QComboBox* operation_ = nullptr;
    QLineEdit* find_ = nullptr;
    QLineEdit* replacement_ = nullptr;
    ChangeReviewView* review_ = nullptr;
    QPushButton* done_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* preview_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace orvik
