#pragma once

#include "Orvik/Kit/OperationSheet.h"
#include "Orvik/Snapshots/ComparisonView.h"

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvik {

class SnapshotModel;
class SnapshotWorkspace;

// The sheet over a window's snapshots: capture under an optional name, the list newest first,
// rename, delete, opening one read-only in a new tab and comparing two. While an operation runs
// the sheet cannot be dismissed; "Cancel" is the way out.
class SnapshotView : public OperationSheet {
    Q_OBJECT
public:
    SnapshotView(SnapshotWorkspace& workspace, SnapshotModel& model, QWidget* parent = nullptr);
    ~SnapshotView() override;

    // Parts, for tests and accessibility (the status is shown after an operation, while nothing
    // runs).
    QLineEdit* nameField() const { return name_; }
    QPushButton* createButton() const { return create_; }
    QLabel* estimateLabel() const { return estimate_; }
    // Rows carry the snapshot's id (Qt::UserRole) and its title, size and date.
    QListWidget* list() const { return list_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* renameButton() const { return rename_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* compareButton() const { return compare_; }
    QToolButton* refreshButton() const { return refresh_; }
    QPushButton* doneButton() const { return done_; }
    // The prompts and the comparison sheet, while shown.
    QDialog* renamePrompt() const { return renamePrompt_; }
    QLineEdit* renameField() const { return renameField_; }
    QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }
    ComparisonView* comparisonSheet() const { return comparison_; }

    // Nothing while an operation runs; otherwise closes the sheet.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Return in the name field is "Create Snapshot" when it is on, and nothing otherwise; it never
    // reaches the sheet's default "Done", which would close the sheet and drop the typed name.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The sheet may not go away now: an operation runs and the window still shows it.
    bool held() const;
    void refresh();
    void rebuildList();
    void followSelection();
    void openSelected();
    void showRenamePrompt();
    void showDeleteConfirmation();
    void showComparison();
    void reload();
    void finish();

    // The steps that build the sheet below its title and file, top to bottom; each keeps the
    // widgets that the display and the tests need.
    void buildCreateRow(QVBoxLayout* layout);
    void buildList(QVBoxLayout* layout);
    QHBoxLayout* buildButtons();
    void connectModel(SnapshotModel& model);

    SnapshotWorkspace& workspace_;
    QPointer<SnapshotModel> model_;
    bool syncing_ = false;

    QLineEdit* name_ = nullptr;
    QPushButton* create_ = nullptr;
    QLabel* estimate_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* rename_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* compare_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<QDialog> renamePrompt_;
    QPointer<QLineEdit> renameField_;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<ComparisonView> comparison_;
};

} // namespace orvik
