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
private:
    void updateState();
    void confirmSave();

    QList<DatabaseColumn> columns_;
    QWidget* form_ = nullptr;
    QComboBox* scope_ = nullptr;
    QComboBox* column_ = nullptr;
    QComboBox* operation_ = nullptr;
    QLineEdit* find_ = nullptr;
    QLineEdit* replacement_ = nullptr;
};

} // namespace orvik
