/*
 * Runs the sheet in which a baseline snapshot is captured, replaced, cleared and compared with the
 * current database. Button presses become calls on the model, the model's change signals lead back
 * to refresh(), and that one method rewrites texts, visibility and enabled states together. A
 * prepared comparison takes a second path through followComparison(), which keeps at most one
 * comparison sheet tracked and matched to the model by ID. The model is held weakly and tested
 * before use, while the workspace is a plain reference that has to outlive the sheet.
 */
#include "Orvik/Snapshots/WhatChangedView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SnapshotEstimateLine.h"
#include "Orvik/Snapshots/WhatChangedModel.h"
#include "Orvik/Snapshots/SnapshotWorkspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvik {

namespace {

const QString baselineShownNote =
    QStringLiteral("Make changes in your other application, then compare its current database with this baseline.");
const QString noBaselineNote =
    QStringLiteral("No baseline exists. Capture one before making changes in your other application.");
const QString missingBaselineNote =
    QStringLiteral("The saved baseline is missing. Capture a replacement or clear the baseline.");
const QString captionNote = QStringLiteral(
    "Each comparison first saves a current snapshot in history. Captures include committed changes only. "
    "Comparisons inspect supported tables in full; excluded tables and schema changes are reported separately.");

// Plain text is forced because a QLabel otherwise guesses whether its text is rich text and could
// render markup instead of showing it.
QLabel* wrappedLabel(QWidget* parent, bool caption, bool secondary) {
    auto* label = new QLabel(parent);
    if (caption)
        label->setFont(captionFont(label->font()));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// The order matters: the builders create the widgets, connectModel() then wires buttons that have
// to exist, and refresh() fills labels that were left empty until now. The last call opens a
// comparison sheet at once if the model already holds a comparison, since no change signal will
// come for it.
WhatChangedView::WhatChangedView(SnapshotWorkspace& workspace, WhatChangedModel& model, QWidget* parent)
    : OperationSheet(QStringLiteral("What Changed?"), QStringLiteral("whatChangedFile"), parent),
      workspace_(workspace), model_(&model) {
    setObjectName(QStringLiteral("whatChangedSheet"));
    setFixedWidth(560);
    QVBoxLayout* layout = column();

    layout->addLayout(buildBaselineState());

    estimate_ = wrappedLabel(this, true, true);
    estimate_->setObjectName(QStringLiteral("whatChangedEstimate"));
    layout->addWidget(estimate_);

    layout->addLayout(buildActions());

    note_ = wrappedLabel(this, true, true);
    note_->setText(captionNote);
    layout->addWidget(note_);

    addOperationLines(150, QStringLiteral("whatChangedStatus"), QStringLiteral("whatChangedError"));
    layout->addLayout(buildBottomRow());
    connectModel(model);

    refresh();
    followComparison();
}

// MARK: Layout

// The baseline's state: its time over the explanation, or the sentence saying why there is none.
QVBoxLayout* WhatChangedView::buildBaselineState() {
    auto* state = new QVBoxLayout;
    state->setSpacing(4);
    baseline_ = wrappedLabel(this, false, false);
    baseline_->setObjectName(QStringLiteral("baselineCaptured"));
    state->addWidget(baseline_);
    baselineNote_ = wrappedLabel(this, false, true);
    baselineNote_->setObjectName(QStringLiteral("baselineNote"));
    state->addWidget(baselineNote_);
    return state;
}

// Buttons in a QDialog are auto-default unless told otherwise, so a focused one would take over
// the Return key. Switching that off here and in the bottom row leaves Return to Done.
QHBoxLayout* WhatChangedView::buildActions() {
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    capture_ = new QPushButton(QStringLiteral("Capture Baseline"), this);
    capture_->setAutoDefault(false);
    actions->addWidget(capture_);
    compare_ = new QPushButton(QStringLiteral("Compare with Current Database"), this);
    compare_->setAutoDefault(false);
    actions->addWidget(compare_);
    actions->addStretch();
    return actions;
}

QHBoxLayout* WhatChangedView::buildBottomRow() {
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    refresh_->setAutoDefault(false);
    bottom->addWidget(refresh_);
    clear_ = new QPushButton(QStringLiteral("Clear Baseline\u2026"), this);
    clear_->setAutoDefault(false);
    bottom->addWidget(clear_);
    bottom->addStretch();
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    bottom->addWidget(done_);
    return bottom;
}

// Each handler tests the weak pointer at the time of the press, because the model may be destroyed
// while the sheet still exists.
void WhatChangedView::connectModel(WhatChangedModel& model) {
    connect(capture_, &QPushButton::clicked, this, &WhatChangedView::capturePressed);
    connect(compare_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->compareCurrent();
    });
    connect(cancelButton(), &QPushButton::clicked, this, [this] {
        if (model_)
            model_->cancel();
    });
    connect(refresh_, &QPushButton::clicked, this, &WhatChangedView::reload);
    connect(clear_, &QPushButton::clicked, this, &WhatChangedView::showClearConfirmation);
    connect(done_, &QPushButton::clicked, this, &WhatChangedView::finish);

    // The signals share one loop because refresh() redraws everything from the model's present
    // state and needs no word on what changed. The list needs member pointers of a single type, so
    // a signal with other parameters has to be connected separately.
    for (auto signal : {&WhatChangedModel::baselineChanged, &WhatChangedModel::baselineIDChanged,
                        &WhatChangedModel::estimateChanged, &WhatChangedModel::loadedChanged})
        connect(&model, signal, this, &WhatChangedView::refresh);
    model.whenOperationChanges(this, [this] { refresh(); });
    connect(&model, &WhatChangedModel::comparisonChanged, this, &WhatChangedView::followComparison);
    workspace_.onUrlChanged(this, [this] { refresh(); });
}

WhatChangedView::~WhatChangedView() = default;

// Rebuilds the whole display from the model and can be called at any time, in any order with other
// updates. Once the model is gone it returns and leaves the last display standing.
void WhatChangedView::refresh() {
    if (!model_)
        return;
    const WhatChangedModel& model = *model_;
    const bool busy = model.busy();

    showFileName(fileLabel(), workspace_.url());

    const bool loaded = model.loaded();
    // An ID and a baseline are separate facts. With both, the capture time is shown; with an ID
    // but no baseline, the sentence about a missing one; with neither, the invitation to capture.
    // Before loading has finished both labels stay blank, so that no absence is announced too
    // early.
    if (loaded && model.baseline()) {
        baseline_->setText(QStringLiteral("Baseline captured ") +
                           QLocale().toString(model.baseline()->timestamp.toLocalTime(), QLocale::ShortFormat));
        baselineNote_->setText(baselineShownNote);
    } else if (loaded) {
        baseline_->clear();
        baselineNote_->setText(model.baselineID() ? missingBaselineNote : noBaselineNote);
    } else {
        baseline_->clear();
        baselineNote_->clear();
    }
    // Empty labels are hidden, not just blank, so they take up no row or spacing in the height
    // measured below.
    baseline_->setVisible(!baseline_->text().isEmpty());
    baselineNote_->setVisible(!baselineNote_->text().isEmpty());

    showSnapshotEstimate(estimate_, QStringLiteral("Estimated size per capture: "), model.estimate());

    const bool estimated = model.estimate().has_value();
    // The wording follows the same test as capturePressed(): an ID means a confirmation comes
    // first, which the ellipsis announces.
    capture_->setText(model.baselineID() ? QStringLiteral("Replace Baseline\u2026") : QStringLiteral("Capture Baseline"));
    capture_->setEnabled(!busy && loaded && estimated);
    compare_->setVisible(model.baseline().has_value());
    compare_->setEnabled(!busy && estimated);

    showOperation(busy, model.progress(), model.status(), model.error());

    refresh_->setEnabled(!busy);
    // Tied to the ID and not to the loaded baseline, so a selection whose snapshot is missing can
    // still be cleared although Compare is hidden then.
    clear_->setVisible(model.baselineID().has_value());
    clear_->setEnabled(!busy);

    // Texts that wrap ask for no height of their own from the window: the sheet takes the height
    // its rows need at its own width whenever what it shows changes (adjustSize would measure them
    // at the narrower width they prefer, and leave gaps).
    if (QLayout* content = layout()) {
        // Activating redoes the layout now, so the rows just shown or hidden count in the height
        // asked for on the next line.
        content->activate();
        resize(width(), content->totalHeightForWidth(width()));
    }
}

// Brings the comparison sheet in line with the model's comparison: keeps it if the IDs match,
// otherwise closes it and opens one for the new comparison, if there is one. For example, going
// from A to B closes A's sheet and opens B's, while a repeated signal for A changes nothing.
void WhatChangedView::followComparison() {
    if (!model_)
        return;
    const std::optional<PreparedSnapshotComparison>& prepared = model_->comparison();
    const std::optional<QUuid> wanted = prepared ? std::optional<QUuid>(prepared->id()) : std::nullopt;
    if (comparison_ && shownComparison_ == wanted)
        return;
    if (ComparisonView* old = comparison_) {
        // The pointer is cleared and the signals are cut before close(), because closing emits
        // finished, whose handler below would reset the model's comparison and so discard the new
        // one that is about to be shown.
        comparison_ = nullptr;
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
    shownComparison_ = wanted;
    // A comparison that lacks either capture opens no sheet; the older sheet has already been
    // closed by then.
    if (!prepared || !prepared->before || !prepared->after)
        return;
    // The current capture first, then the baseline.
    const QList<Snapshot> pair{prepared->after->snapshot(), prepared->before->snapshot()};
    auto* sheet = new ComparisonView(pair, model_->servicePointer(), *prepared, this);
    comparison_ = sheet;
    // Runs when the user closes the comparison sheet. Both members are reset before the model is
    // told, because setComparison() can lead straight back into followComparison(), which must
    // then find no sheet left to close.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (comparison_ != sheet)
            return;
        comparison_ = nullptr;
        shownComparison_.reset();
        sheet->deleteLater();
        if (model_)
            model_->setComparison(std::nullopt);
    });
    sheet->open();
}

// Opens a window-modal question and returns at once; the operation runs later, if the destructive
// button is clicked. Cancel is both the default and the Escape button, so neither key can start
// the operation. The box deletes itself on closing, so callers must keep the result only in a
// QPointer, which then turns null by itself.
QMessageBox* WhatChangedView::confirmation(const QString& title, const QString& message, const QString& action,
                                           void (WhatChangedModel::*operation)()) {
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setInformativeText(message);
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* act = alert->addButton(action, QMessageBox::DestructiveRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(act, &QPushButton::clicked, this, [this, operation] {
        if (model_)
            (model_.data()->*operation)();
    });
    alert->open();
    return alert;
}

// A first capture replaces nothing and starts directly. As soon as an ID exists, even one whose
// snapshot is missing, the capture waits for the confirmation.
void WhatChangedView::capturePressed() {
    if (!model_)
        return;
    if (!model_->baselineID()) {
        model_->captureBaseline();
        return;
    }
    replacing_ = confirmation(
        QStringLiteral("Replace the baseline?"),
        QStringLiteral("Future comparisons will use the new capture. The previous snapshot remains in history."),
        QStringLiteral("Capture New Baseline"), &WhatChangedModel::captureBaseline);
    replacing_->setObjectName(QStringLiteral("replaceBaselineAlert"));
}

void WhatChangedView::showClearConfirmation() {
    if (!model_ || !model_->baselineID())
        return;
    clearing_ = confirmation(QStringLiteral("Clear the baseline?"),
                             QStringLiteral("This clears the baseline selection. It does not delete the saved snapshot."),
                             QStringLiteral("Clear Baseline"), &WhatChangedModel::clearBaseline);
    clearing_->setObjectName(QStringLiteral("clearBaselineAlert"));
}

void WhatChangedView::reload() {
    if (model_ && workspace_.url())
        model_->load(*workspace_.url());
}

// Ends the session in the model before the sheet goes: running work is cancelled first, then the
// source and the comparison are dropped, and dropping the comparison also closes an open
// comparison sheet through followComparison().
void WhatChangedView::finish() {
    if (model_) {
        model_->cancel();
        model_->setSource(std::nullopt);
        model_->setComparison(std::nullopt);
    }
    workspace_.setWhatChangedShown(false);
    // Changing the flag may already have hidden the sheet, so it is accepted only if it is still
    // visible.
    if (isVisible())
        QDialog::accept();
}

} // namespace orvik
