#pragma once

#include "Orvik/Kit/OperationSheet.h"
#include "Orvik/Snapshots/ComparisonView.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class WhatChangedModel;
class SnapshotWorkspace;

// The "What Changed?" sheet: the baseline of the window's database, capturing, replacing and
// clearing it (the last two only through a confirmation), and comparing the database as it is
// now with it in a comparison sheet of its own.
class WhatChangedView : public OperationSheet {
    Q_OBJECT
public:
    WhatChangedView(SnapshotWorkspace& workspace, WhatChangedModel& model, QWidget* parent = nullptr);
    ~WhatChangedView() override;

    // Parts, for tests and accessibility.
    // "Baseline captured …" while a baseline is shown.
    QLabel* baselineLabel() const { return baseline_; }
    // The explanation under it, or the sentence about a missing or absent baseline.
    QLabel* baselineNoteLabel() const { return baselineNote_; }
    QLabel* estimateLabel() const { return estimate_; }
    QPushButton* captureButton() const { return capture_; }
    QPushButton* compareButton() const { return compare_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* doneButton() const { return done_; }
    // The confirmations and the comparison sheet, while shown.
    QMessageBox* replaceConfirmation() const { return replacing_; }
    QMessageBox* clearConfirmation() const { return clearing_; }
    ComparisonView* comparisonSheet() const { return comparison_; }

private:
    void refresh();
    void followComparison();
    void capturePressed();
    void showClearConfirmation();
    void reload();
    void finish();
    QMessageBox* confirmation(const QString& title, const QString& message, const QString& action,
                              void (WhatChangedModel::*operation)());

    // The steps that build the sheet below its title and file, top to bottom; each keeps the
    // widgets that the display and the tests need.
    QVBoxLayout* buildBaselineState();
    QHBoxLayout* buildActions();
    QHBoxLayout* buildBottomRow();
    void connectModel(WhatChangedModel& model);

    SnapshotWorkspace& workspace_;
    QPointer<WhatChangedModel> model_;

    QLabel* baseline_ = nullptr;
    QLabel* baselineNote_ = nullptr;
    QLabel* estimate_ = nullptr;
    QPushButton* capture_ = nullptr;
    QPushButton* compare_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<QMessageBox> replacing_;
    QPointer<QMessageBox> clearing_;
    QPointer<ComparisonView> comparison_;
    // The comparison the open comparison sheet shows.
    std::optional<QUuid> shownComparison_;
};

} // namespace orvik
