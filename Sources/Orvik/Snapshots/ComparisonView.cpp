/*
 * Builds the sheet that compares two snapshots and keeps its widgets in step with a
 * ComparisonModel. User actions go to the model as calls; the model answers through signals, and
 * nearly all of those lead to refresh(), which reads the whole state again instead of applying
 * single changes. The rebuild functions compare the model's data with a copy of what is on screen
 * and recreate widgets only when the two differ. While code writes to pickers, lists or check
 * boxes, `syncing_` is true, so their handlers don't send the change back to the model. Closing
 * the sheet by any dialog result closes the model first.
 */
#include "Orvik/Snapshots/ComparisonView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Snapshots/ComparisonModel.h"
#include "Orvik/Snapshots/SQLPatchView.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

// Both texts belong to the placeholder page, which refresh() shows while the model has no selected
// table; busy() decides between them.
const QString placeholderIdle = QStringLiteral("Choose two snapshots and compare.");
const QString placeholderBusy = QStringLiteral("Comparing…");

// A font whose size was set in pixels reports a point size of -1, so it is scaled by pixels
// instead, never below 9. With factor 0.93, 12 pixels give 11.16, cut to 11, while 9 pixels give 8
// and are raised back to 9.
QFont scaled(QFont font, double factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qMax(9, int(font.pixelSize() * factor)));
    return font;
}

QFont bold(QFont font) {
    font.setBold(true);
    return font;
}

// The two flags are independent: `caption` picks the smaller font, `secondary` the dimmed colour.
// The colour is set as a palette role, so it follows a later change of the palette.
QLabel* makeLabel(const QString& text, QWidget* parent, bool caption, bool secondary) {
    auto* label = new QLabel(text, parent);
    if (caption)
        label->setFont(captionFont(label->font()));
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame* divider(QWidget* parent, QFrame::Shape shape) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString dateText(const QDateTime& time) { return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat); }

// The format has to match the one used for the picker items' data, because syncPickers() finds an
// item by comparing these strings. No id gives an empty string.
QString idText(const std::optional<QUuid>& id) { return id ? id->toString(QUuid::WithoutBraces) : QString(); }

// Deletes every item of the layout with its widgets, those of nested layouts included (a nested
// layout does not own its widgets: left alone they would stay on the pane where they were).
void clearLayout(QLayout* layout) {
    // takeAt() hands the item over to the caller, so taking the first one repeatedly empties the
    // layout and ends the loop.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* nested = item->layout())
            clearLayout(nested);
        // For a widget the item is a separate object that must go as well. For a nested layout the
        // item is that layout itself, already emptied by the recursion.
        delete item;
    }
}

} // namespace

// The order matters: the model gets its starting pair before connectModel() runs, so setting it
// doesn't count as a change that discards a result. All widgets must exist before the final
// refresh(), which writes to them without testing for null.
ComparisonView::ComparisonView(QList<Snapshot> snapshots, std::shared_ptr<SnapshotService> service,
                               std::optional<PreparedSnapshotComparison> prepared, QWidget* parent)
    : QDialog(parent), snapshots_(std::move(snapshots)), prepared_(std::move(prepared)),
      model_(std::make_unique<ComparisonModel>(std::move(service))) {
    setObjectName(QStringLiteral("comparisonSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(prepared_ ? QStringLiteral("What Changed?") : QStringLiteral("Compare Snapshots"));
    // The first snapshot becomes After and the second Before. With a prepared pair the list must
    // therefore begin with its After and then its Before capture, since compare() requires the
    // leases to hold exactly the chosen two.
    if (!snapshots_.isEmpty())
        model_->setAfter(snapshots_.at(0).id);
    if (snapshots_.size() > 1)
        model_->setBefore(snapshots_.at(1).id);
    setFixedWidth(920);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(12);
    buildHeader(layout);
    buildSummary(layout);
    layout->addWidget(buildWorkArea());
    layout->addWidget(buildErrorLine());
    layout->addLayout(buildPatchRow());
    layout->addLayout(buildButtonRow());
    connectModel();
    refresh();
}

ComparisonView::~ComparisonView() {
    // The model goes before the child widgets: nothing they or the model emit from here on may
    // reach the sheet's handlers.
    syncing_ = true;
    model_->disconnect(this);
    // An open patch sheet is a child of this dialog and is destroyed after the model. Its finished
    // handler writes to the model, so that connection has to be cut here.
    if (patchView_)
        patchView_->disconnect(this);
}

// MARK: Layout

void ComparisonView::buildHeader(QVBoxLayout* layout) {
    title_ = new QLabel(windowTitle(), this);
    title_->setFont(titleFont(title_->font()));
    layout->addWidget(title_);

    // Without a prepared pair the user chooses, and the function ends here. With one, no picker
    // row is built, which is why syncPickers() and refresh() test `pickerRow_` before touching the
    // pickers.
    if (!prepared_) {
        layout->addWidget(buildPickerRow());
        connectPickers();
        return;
    }
    // A prepared pair names its two captures instead of offering pickers.
    const auto snapshotDate = [](const std::shared_ptr<SnapshotLease>& lease) {
        // A missing lease leaves the date empty instead of failing.
        return lease ? dateText(lease->snapshot().timestamp) : QString();
    };
    since_ = new QLabel(QStringLiteral("Since baseline ") + snapshotDate(prepared_->before), this);
    layout->addWidget(since_);
    captured_ = makeLabel(QStringLiteral("Compared with capture from ") + snapshotDate(prepared_->after), this,
                          true, true);
    layout->addWidget(captured_);
}

QWidget* ComparisonView::buildPickerRow() {
    pickerRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(pickerRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Both pickers list the same snapshots in the same order. Each item shows the title but
    // carries the full id as data, so equal titles can't be mixed up. Nothing is connected yet, so
    // filling a picker reaches no handler.
    const auto addPicker = [&](const QString& name) {
        auto* label = new QLabel(name, pickerRow_);
        row->addWidget(label);
        auto* picker = new QComboBox(pickerRow_);
        picker->setAccessibleName(name);
        picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (const Snapshot& snapshot : snapshots_)
            picker->addItem(title(snapshot), snapshot.id.toString(QUuid::WithoutBraces));
        label->setBuddy(picker);
        row->addWidget(picker, 1);
        return picker;
    };
    beforePicker_ = addPicker(QStringLiteral("Before"));
    afterPicker_ = addPicker(QStringLiteral("After"));
    compare_ = new QPushButton(QStringLiteral("Compare"), pickerRow_);
    // Push buttons in a dialog are auto-default, so one with the focus would take over the Enter
    // key. Turning this off here and on the sheet's other action buttons leaves Enter to Done.
    compare_->setAutoDefault(false);
    row->addWidget(compare_);
    return pickerRow_;
}

void ComparisonView::connectPickers() {
    // The pickers start at the model's pair; only the user's picks go back to the model.
    syncPickers();
    // Turns the current item back into an id; an index of -1 clears the choice in the model. The
    // resulting change signal comes back through connectModel(), which discards the old result.
    const auto picked = [this](QComboBox* picker, bool isBefore) {
        if (syncing_)
            return;
        std::optional<QUuid> id;
        if (picker->currentIndex() >= 0)
            id = QUuid::fromString(picker->currentData().toString());
        if (isBefore)
            model_->setBefore(id);
        else
            model_->setAfter(id);
    };
    connect(beforePicker_, &QComboBox::currentIndexChanged, this, [=] { picked(beforePicker_, true); });
    connect(afterPicker_, &QComboBox::currentIndexChanged, this, [=] { picked(afterPicker_, false); });
    // No leases are passed, so the model opens both snapshots from the store.
    connect(compare_, &QPushButton::clicked, this, [this] { model_->compare(snapshots_); });
}

// The two total lines start empty; refresh() fills and shows them only while a completed result
// exists. The note below them stays visible throughout.
void ComparisonView::buildSummary(QVBoxLayout* layout) {
    totals_ = makeLabel(QString(), this, false, false);
    totals_->setFont(scaled(totals_->font(), 0.93));
    layout->addWidget(totals_);
    coverage_ = makeLabel(QString(), this, true, true);
    layout->addWidget(coverage_);

    note_ = makeLabel(QStringLiteral("Comparison reads supported tables in full. Nullable/keyless, virtual and "
                                     "schema-changed tables are explicitly excluded. Snapshot files stay read-only."),
                      this, true, true);
    note_->setWordWrap(true);
    layout->addWidget(note_);
}

// The work area: tables, then the selected table's rows and values.
QWidget* ComparisonView::buildWorkArea() {
    auto* work = new QWidget(this);
    // The fixed height keeps the sheet from changing size as the panes inside are swapped.
    work->setFixedHeight(390);
    auto* workLayout = new QHBoxLayout(work);
    workLayout->setContentsMargins(0, 0, 0, 0);
    workLayout->setSpacing(0);
    workLayout->addWidget(buildTableList(work));
    workLayout->addWidget(divider(work, QFrame::VLine));
    // Only the detail area stretches. Of the sheet's 920 pixels, 44 are margins; the table list
    // takes 220 and the row column 265, which leaves 391, less the two dividers, for the values.
    workLayout->addWidget(buildDetail(work), 1);
    return work;
}

QWidget* ComparisonView::buildTableList(QWidget* parent) {
    tableList_ = new QListWidget(parent);
    followSelectionInRows(tableList_);
    tableList_->setObjectName(QStringLiteral("tableList"));
    tableList_->setAccessibleName(QStringLiteral("Tables"));
    tableList_->setFixedWidth(220);
    tableList_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The signal also fires when the list is cleared or its row is set by code. Those cases end at
    // the `syncing_` test, or at the null test when no item is current.
    connect(tableList_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (syncing_ || !item)
            return;
        const QString id = item->data(Qt::UserRole).toString();
        // An unset selection differs from any id, so the first pick always loads. Picking the
        // table that is already selected doesn't load it again.
        if (model_->selectedTable() != id)
            model_->selectTable(id);
        // Puts the highlight back on whatever table the model now holds, even if the model emitted
        // no signal.
        refresh();
    });
    return tableList_;
}

// The detail area: the placeholder, the compared pane or the pane of a table without row comparison.
QWidget* ComparisonView::buildDetail(QWidget* parent) {
    detail_ = new QStackedWidget(parent);
    placeholder_ = makeLabel(placeholderIdle, detail_, false, true);
    placeholder_->setAlignment(Qt::AlignCenter);
    detail_->addWidget(placeholder_);
    detail_->addWidget(buildComparedPane());
    detail_->addWidget(buildOtherPane());
    return detail_;
}

QWidget* ComparisonView::buildComparedPane() {
    comparedPane_ = new QWidget(detail_);
    auto* compared = new QHBoxLayout(comparedPane_);
    compared->setContentsMargins(0, 0, 0, 0);
    compared->setSpacing(0);
    compared->addWidget(buildRowsColumn());
    compared->addWidget(divider(comparedPane_, QFrame::VLine));
    compared->addWidget(buildValuesPane(), 1);
    return comparedPane_;
}

QWidget* ComparisonView::buildRowsColumn() {
    auto* rowsColumn = new QWidget(comparedPane_);
    // rebuildRows() uses the same 265 to decide whether an identity needs a second line, so the
    // two numbers must change together.
    rowsColumn->setFixedWidth(265);
    auto* rowsLayout = new QVBoxLayout(rowsColumn);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    rowList_ = new QListWidget(rowsColumn);
    followSelectionInRows(rowList_);
    rowList_->setObjectName(QStringLiteral("rowList"));
    rowList_->setAccessibleName(QStringLiteral("Change rows"));
    rowList_->setSelectionMode(QAbstractItemView::SingleSelection);
    rowList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(rowList_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (syncing_ || !item)
            return;
        // The id was stored as a 64-bit value and is read back as one, so large row ids aren't
        // cut.
        const std::int64_t id = item->data(Qt::UserRole).toLongLong();
        if (model_->selectedRow() != id)
            model_->selectRow(id);
        refresh();
    });
    rowsLayout->addWidget(rowList_, 1);
    rowsLayout->addLayout(buildPageRow(rowsColumn));
    return rowsColumn;
}

QHBoxLayout* ComparisonView::buildPageRow(QWidget* parent) {
    auto* paging = new QHBoxLayout();
    paging->setContentsMargins(6, 6, 6, 6);
    previous_ = new QPushButton(QStringLiteral("Previous"), parent);
    previous_->setAutoDefault(false);
    paging->addWidget(previous_);
    paging->addStretch();
    page_ = makeLabel(QString(), parent, true, false);
    paging->addWidget(page_);
    paging->addStretch();
    next_ = new QPushButton(QStringLiteral("Next"), parent);
    next_->setAutoDefault(false);
    paging->addWidget(next_);
    // The buttons only ask for another page. Their enabled state and the page label are set by
    // refresh() from the model's cursors.
    connect(previous_, &QPushButton::clicked, this, [this] { model_->previous(); });
    connect(next_, &QPushButton::clicked, this, [this] { model_->next(); });
    return paging;
}

QWidget* ComparisonView::buildValuesPane() {
    valuesScroll_ = new QScrollArea(comparedPane_);
    // The inner widget takes the width of the viewport. The labels need this to wrap, because the
    // horizontal scroll bar is switched off and longer lines couldn't be reached.
    valuesScroll_->setWidgetResizable(true);
    valuesScroll_->setFrameShape(QFrame::NoFrame);
    valuesScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    values_ = new QWidget(valuesScroll_);
    values_->setObjectName(QStringLiteral("valuesPane"));
    valuesLayout_ = new QVBoxLayout(values_);
    valuesLayout_->setContentsMargins(12, 12, 12, 12);
    valuesLayout_->setSpacing(14);
    // Keeps a few short entries together at the top instead of spreading them over the height of
    // the pane.
    valuesLayout_->setAlignment(Qt::AlignTop);
    valuesScroll_->setWidget(values_);
    return valuesScroll_;
}

QWidget* ComparisonView::buildOtherPane() {
    otherPane_ = new QScrollArea(detail_);
    otherPane_->setWidgetResizable(true);
    otherPane_->setFrameShape(QFrame::NoFrame);
    other_ = new QWidget(otherPane_);
    otherLayout_ = new QVBoxLayout(other_);
    otherLayout_->setContentsMargins(12, 12, 12, 12);
    otherLayout_->setSpacing(14);
    otherLayout_->setAlignment(Qt::AlignTop);
    otherPane_->setWidget(other_);
    return otherPane_;
}

QWidget* ComparisonView::buildErrorLine() {
    error_ = makeLabel(QString(), this, true, false);
    error_->setObjectName(QStringLiteral("errorLine"));
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    markAsError(error_);
    // Room for four lines of text; a longer message is cut off at the bottom. The height is
    // measured from the label's font, so any font change has to come before this line.
    error_->setMaximumHeight(QFontMetrics(error_->font()).lineSpacing() * 4);
    return error_;
}

QHBoxLayout* ComparisonView::buildPatchRow() {
    auto* patchRow = new QHBoxLayout();
    patchRow->setSpacing(8);
    auto* directionLabel = new QLabel(QStringLiteral("Patch direction"), this);
    patchRow->addWidget(directionLabel);
    direction_ = new QComboBox(this);
    direction_->setAccessibleName(QStringLiteral("Patch direction"));
    // The enum value travels as item data and is read back by direction(), so the order and
    // wording of the entries can change freely.
    for (PatchDirection direction : allPatchDirections)
        direction_->addItem(patchDirectionText(direction), int(direction));
    directionLabel->setBuddy(direction_);
    patchRow->addWidget(direction_);
    selectedCount_ = makeLabel(QString(), this, true, false);
    patchRow->addWidget(selectedCount_);
    patchRow->addStretch();
    preview_ = new QPushButton(QStringLiteral("Preview SQL Patch…"), this);
    preview_->setAutoDefault(false);
    patchRow->addWidget(preview_);
    // The call returns no patch. When the model has one it emits patchChanged, and the handler of
    // that name opens the sheet.
    connect(preview_, &QPushButton::clicked, this, [this] { model_->preparePatch(direction()); });
    return patchRow;
}

QHBoxLayout* ComparisonView::buildButtonRow() {
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(8);
    spinner_ = orvik::busyIndicator(this);
    spinner_->setAccessibleName(QStringLiteral("Working"));
    bottom->addWidget(spinner_);
    status_ = makeLabel(QString(), this, true, false);
    status_->setObjectName(QStringLiteral("statusLine"));
    // With an ignored horizontal policy the length of the status text plays no part in the layout.
    // The label takes the space the buttons leave, and a long text can't push them aside.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(status_, 1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    bottom->addWidget(cancel_);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    bottom->addWidget(done_);
    // Cancel stops the work but leaves the sheet open; only Done closes it.
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    return bottom;
}

// MARK: Following the model

void ComparisonView::connectModel() {
    // A picker change after the sheet was set up discards the previous result.
    for (auto signal : {&ComparisonModel::beforeChanged, &ComparisonModel::afterChanged})
        connect(model_.get(), signal, this, [this] {
            // The pickers are moved first, so that they also follow a change of the pair that
            // didn't come from them. `syncing_` keeps this from looping back into the setters.
            syncPickers();
            model_->selectionChanged();
            refresh();
        });
    // The patch has its own handler because it opens or closes another dialog rather than altering
    // this one.
    connect(model_.get(), &ComparisonModel::patchChanged, this, &ComparisonView::patchChanged);
    // One action in the model can emit several of these signals, and each runs a full refresh().
    // That stays cheap because the rebuild functions skip content that is already shown.
    for (auto signal : {&ComparisonModel::tablesChanged, &ComparisonModel::rowsChanged,
                        &ComparisonModel::cellsChanged, &ComparisonModel::busyChanged,
                        &ComparisonModel::completedChanged, &ComparisonModel::loadingChanged,
                        &ComparisonModel::statusChanged, &ComparisonModel::errorChanged,
                        &ComparisonModel::selectedTableChanged, &ComparisonModel::selectedRowChanged,
                        &ComparisonModel::pageNumberChanged, &ComparisonModel::patchRowIDsChanged})
        connect(model_.get(), signal, this, &ComparisonView::refresh);
}

// The first four characters of the id help to tell apart captures with the same title and date.
QString ComparisonView::title(const Snapshot& snapshot) {
    return isolatedPluginText(snapshot.title()) + QStringLiteral(" · ") + dateText(snapshot.timestamp) +
           QStringLiteral(" · ") + snapshot.id.toString(QUuid::WithoutBraces).left(4);
}

// Three inserted, no updated and twelve deleted rows give "+3  ~0  −12". A table that wasn't
// compared by rows has no meaningful counts, so its kind and status are shown instead.
QString ComparisonView::summary(const TableDifference& table) {
    if (!table.compared())
        return table.kind + QStringLiteral(" · ") + table.status;
    if (table.inserted + table.updated + table.deleted == 0)
        return QStringLiteral("No row changes");
    return QStringLiteral("+%1  ~%2  \u2212%3").arg(table.inserted).arg(table.updated).arg(table.deleted);
}

QWidget* ComparisonView::detailPane() const { return detail_->currentWidget(); }

QWidget* ComparisonView::otherPane() const { return otherPane_; }

SQLPatchView* ComparisonView::patchView() const { return patchView_.data(); }

// Returns null for an index outside the list as well as for an item without a check box, so
// callers must test the result.
QCheckBox* ComparisonView::rowCheckBox(int index) const {
    QListWidgetItem* item = rowList_->item(index);
    if (!item)
        return nullptr;
    QWidget* widget = rowList_->itemWidget(item);
    return widget ? widget->findChild<QCheckBox*>() : nullptr;
}

namespace {

// Looks at direct children only. Labels placed in a nested layout are still found, since a layout
// never becomes a widget's parent, and they come in the order they were created.
QStringList labelTexts(const QWidget* parent) {
    QStringList texts;
    for (const QLabel* label : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        texts.append(label->text());
    return texts;
}

} // namespace

QStringList ComparisonView::valueTexts() const { return labelTexts(values_); }

QStringList ComparisonView::otherTexts() const { return labelTexts(other_); }

// Anything but an explicit reverse counts as forward, including a picker with no current item.
PatchDirection ComparisonView::direction() const {
    return direction_->currentData().toInt() == int(PatchDirection::reverse) ? PatchDirection::reverse
                                                                             : PatchDirection::forward;
}

// accept() and reject() both end here, so Done and Escape close the model alike. It is closed
// before the base class emits finished, whose receivers may already delete the sheet.
void ComparisonView::done(int result) {
    model_->close();
    QDialog::done(result);
}

void ComparisonView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window returns.
    // Together with `shownOnce_` this makes a prepared comparison start once, at the first real
    // show, and not again after hiding and showing.
    if (shownOnce_ || event->spontaneous())
        return;
    shownOnce_ = true;
    if (prepared_)
        model_->compare(snapshots_, prepared_);
}

void ComparisonView::syncPickers() {
    if (!pickerRow_)
        return;
    // `syncing_` is a plain flag, not a counter. Stretches of code that set it must not nest,
    // because the inner one would clear it while the outer still needs it.
    syncing_ = true;
    // findData() returns -1 for an id that isn't listed, so an unknown id and no id both leave the
    // picker without a choice.
    beforePicker_->setCurrentIndex(model_->before() ? beforePicker_->findData(idText(model_->before())) : -1);
    afterPicker_->setCurrentIndex(model_->after() ? afterPicker_->findData(idText(model_->after())) : -1);
    syncing_ = false;
}

// MARK: Display

void ComparisonView::refresh() {
    // Brings every widget in line with the model. It must stay safe to run at any time and
    // repeatedly, since signals and the list handlers both call it, so it only reads the model and
    // never starts work there.
    const ComparisonModel& model = *model_;
    const bool busy = model.busy();

    if (pickerRow_) {
        pickerRow_->setEnabled(!busy);
        // Comparing a snapshot with itself is ruled out, and two empty choices are equal too.
        // While the model is busy the disabled row keeps the button off whatever is set here.
        compare_->setEnabled(model.before() != model.after());
    }

    const bool completed = model.completed();
    totals_->setVisible(completed);
    coverage_->setVisible(completed);
    if (completed) {
        const DifferenceSummary sum(model.tables());
        totals_->setText(QStringLiteral("%1 tables with row changes · %2 inserted · %3 updated · %4 deleted")
                             .arg(sum.changedTables)
                             .arg(sum.inserted)
                             .arg(sum.updated)
                             .arg(sum.deleted));
        coverage_->setText(QStringLiteral("Row totals cover %1 compared tables only. %2 tables not row-compared · "
                                          "%3 schema changes.")
                               .arg(sum.comparedTables)
                               .arg(sum.excludedTables)
                               .arg(sum.schemaChanges));
    }

    rebuildTables();
    tableList_->setEnabled(!busy);

    // Only the pane about to be shown is rebuilt. A hidden one may keep old content, and its saved
    // copy lets it catch up the next time it is needed.
    const std::optional<TableDifference> table = model.table();
    if (!table) {
        placeholder_->setText(busy ? placeholderBusy : placeholderIdle);
        detail_->setCurrentWidget(placeholder_);
    } else if (table->compared()) {
        detail_->setCurrentWidget(comparedPane_);
        rebuildRows();
        rowList_->setEnabled(!model.loading());
        // The cursor list holds one entry per page reached, the last for the current page. With
        // row ids 1 to 250 it grows from {0} to {0, 100} and {0, 100, 200}, so two entries mean
        // there is a page to return to. The number of cursors is limited, which is why the page
        // number isn't tested instead.
        previous_->setEnabled(!model.loading() && model.starts().size() >= 2);
        next_->setEnabled(!model.loading() && model.hasNext());
        page_->setText(QStringLiteral("Page ") + QString::number(model.pageNumber() + 1));
        rebuildValues();
    } else {
        detail_->setCurrentWidget(otherPane_);
        rebuildOther();
    }

    error_->setVisible(model.error().has_value());
    error_->setText(model.error().value_or(QString()));

    selectedCount_->setText(QString::number(model.patchRowIDs().size()) + QStringLiteral(" selected"));
    // A patch needs at least one marked row, no running work, and no refusal already recorded for
    // the selected table.
    preview_->setEnabled(!busy && !model.loading() && !model.patchRowIDs().isEmpty() && !model.patchRefusal());

    // The spinner and Cancel follow busy() alone, so a page or cell load that only sets loading()
    // shows neither.
    spinner_->setVisible(busy);
    status_->setText(model.status());
    cancel_->setVisible(busy);
}

void ComparisonView::rebuildTables() {
    const QList<TableDifference>& tables = model_->tables();
    syncing_ = true;
    // Recreating the items only for changed data keeps the scroll position during the many
    // refreshes that concern something else.
    if (tables != shownTables_) {
        shownTables_ = tables;
        tableList_->clear();
        for (const TableDifference& table : tables) {
            // The entry starts without a parent; setItemWidget() below hands it to the list, which
            // deletes it when the list is cleared.
            auto* entry = new QWidget();
            auto* lines = new QVBoxLayout(entry);
            lines->setContentsMargins(6, 4, 6, 4);
            lines->setSpacing(4);
            auto* name = new QLabel(table.name, entry);
            // A table name comes from the database and may look like markup, so it is shown
            // literally.
            name->setTextFormat(Qt::PlainText);
            lines->addWidget(name);
            auto* line = makeLabel(summary(table), entry, true, true);
            lines->addWidget(line);
            auto* item = new QListWidgetItem(tableList_);
            item->setData(Qt::UserRole, table.id());
            item->setData(Qt::AccessibleTextRole, table.name);
            // The item has no text of its own, so without this hint its row wouldn't be tall
            // enough for the two labels. The width of 0 is harmless, as the list doesn't scroll
            // sideways.
            item->setSizeHint(QSize(0, entry->sizeHint().height()));
            tableList_->setItemWidget(item, entry);
        }
    }
    // Stays at -1 when nothing is selected or the selected id isn't listed, which clears the
    // highlight.
    int current = -1;
    if (const std::optional<QString>& selected = model_->selectedTable()) {
        for (int index = 0; index < tableList_->count(); ++index)
            if (tableList_->item(index)->data(Qt::UserRole).toString() == *selected)
                current = index;
    }
    if (tableList_->currentRow() != current)
        tableList_->setCurrentRow(current);
    syncing_ = false;
}

void ComparisonView::rebuildRows() {
    const QList<DifferenceRow>& rows = model_->rows();
    syncing_ = true;
    if (rows != shownRows_) {
        shownRows_ = rows;
        rowList_->clear();
        const QFont caption = captionFont(font());
        for (const DifferenceRow& row : rows) {
            auto* entry = new QWidget();
            auto* line = new QHBoxLayout(entry);
            line->setContentsMargins(4, 3, 4, 3);
            line->setSpacing(6);
            auto* include = new QCheckBox(entry);
            include->setAccessibleName(QStringLiteral("Include in patch"));
            include->setToolTip(QStringLiteral("Include this change in SQL patch"));
            // The handler outlives the loop, so it needs its own copy of the id rather than a
            // reference to `row`.
            const std::int64_t id = row.id;
            connect(include, &QCheckBox::toggled, this, [this, id](bool on) {
                if (!syncing_)
                    model_->setRowIncluded(id, on);
            });
            line->addWidget(include, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout();
            texts->setSpacing(1);
            auto* kind = new QLabel(row.kind, entry);
            kind->setFont(bold(caption));
            texts->addWidget(kind);
            auto* identity = new QLabel(row.identity, entry);
            identity->setTextFormat(Qt::PlainText);
            identity->setFont(caption);
            identity->setWordWrap(true);
            const QFontMetrics metrics(caption);
            // The width left for the identity after margins, spacing, check box and a reserve of
            // 24. A check box 20 pixels wide leaves 265 − 8 − 6 − 20 − 24 = 207, so a text of 300
            // pixels gets two lines. Two is the most; anything beyond is cut off.
            const int available = 265 - 4 * 2 - 6 - include->sizeHint().width() - 24;
            const int lines = metrics.horizontalAdvance(row.identity) > available ? 2 : 1;
            // The height of a wrapping label depends on its width, which isn't known yet when the
            // size hint is taken below. Fixing the height makes that hint reliable.
            identity->setFixedHeight(metrics.lineSpacing() * lines);
            texts->addWidget(identity);
            line->addLayout(texts, 1);
            auto* item = new QListWidgetItem(rowList_);
            // The cast picks a type QVariant has a constructor for, whatever type std::int64_t
            // stands for on the platform.
            item->setData(Qt::UserRole, qlonglong(row.id));
            item->setData(Qt::AccessibleTextRole, row.kind + QStringLiteral(" ") + row.identity);
            item->setSizeHint(QSize(0, entry->sizeHint().height()));
            rowList_->setItemWidget(item, entry);
        }
    }
    // Marks and highlight are applied on every refresh, even when the items were kept. `marks`
    // refers to the model's own set, and `syncing_` stops setChecked() from changing that set
    // through setRowIncluded() during the loop.
    const QSet<std::int64_t>& marks = model_->patchRowIDs();
    int current = -1;
    for (int index = 0; index < rowList_->count(); ++index) {
        const std::int64_t id = rowList_->item(index)->data(Qt::UserRole).toLongLong();
        if (QCheckBox* include = rowCheckBox(index))
            include->setChecked(marks.contains(id));
        if (model_->selectedRow() == id)
            current = index;
    }
    if (rowList_->currentRow() != current)
        rowList_->setCurrentRow(current);
    syncing_ = false;
}

void ComparisonView::rebuildValues() {
    const ComparisonModel& model = *model_;
    const std::optional<TableDifference> table = model.table();
    // Each entry: its text and its role (0 secondary caption, 1 secondary body, 2 cell heading,
    // 3 cell value).
    QList<std::pair<QString, int>> entries;
    entries.append({table ? table->explanation : QString(), 0});
    // With rows present or on their way, a hint appears only until one is selected. Without rows,
    // the table's totals decide whether changes exist but aren't loaded, or there are none.
    if (!model.rows().isEmpty() || model.loading()) {
        if (!model.selectedRow())
            entries.append({QStringLiteral("Select a changed row to inspect its values."), 1});
    } else if (table && table->inserted + table->updated + table->deleted > 0) {
        entries.append({QStringLiteral("No change rows loaded"), 1});
    } else {
        entries.append({QStringLiteral("No row changes"), 1});
    }
    const QString absent = QStringLiteral("Row absent");
    for (const DifferenceCell& cell : model.cells()) {
        entries.append({isolatedName(cell.column) + (cell.changed ? QStringLiteral(" · Changed") : QString()), 2});
        // A side without a value is labelled as an absent row, as on the Before side of an
        // inserted row.
        entries.append({QStringLiteral("Before: ") + cell.before.value_or(absent), 3});
        entries.append({QStringLiteral("After: ") + cell.after.value_or(absent), 3});
    }
    if (!model.cells().isEmpty())
        entries.append({QStringLiteral("Values are bounded previews; comparison uses the complete values within the "
                                       "1 MiB row limit."),
                        0});

    QStringList texts;
    // The role digit goes in front of the text, for example "1No row changes", so an entry that
    // keeps its words but changes its style also counts as different.
    for (const auto& entry : entries)
        texts.append(QString::number(entry.second) + entry.first);
    // Leaving equal content alone preserves the scroll position and any text the user has selected
    // for copying.
    if (texts == shownValues_)
        return;
    shownValues_ = texts;
    clearLayout(valuesLayout_);
    const QFont mono = monospacedCaptionFont();
    QVBoxLayout* block = nullptr;
    for (const auto& [text, role] : entries) {
        auto* label = makeLabel(text, values_, role == 0, role <= 1);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        if (role >= 2) {
            label->setFont(role == 2 ? bold(scaled(mono, 1.1)) : mono);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        }
        if (role == 2) {
            // Each heading opens a block that also takes the values after it. Lines within a block
            // are 4 pixels apart and blocks 14, which keeps a column's Before and After together.
            block = new QVBoxLayout();
            block->setSpacing(4);
            valuesLayout_->addLayout(block);
        }
        if (role == 3 && block)
            block->addWidget(label);
        else if (role == 2)
            block->addWidget(label);
        else
            valuesLayout_->addWidget(label);
    }
}

void ComparisonView::rebuildOther() {
    const std::optional<TableDifference> table = model_->table();
    // Also covers the case where nothing was shown and there is still no table, since two empty
    // optionals are equal.
    if (table == shownOther_)
        return;
    shownOther_ = table;
    clearLayout(otherLayout_);
    if (!table)
        return;
    const auto add = [this](const QString& text, const QFont& font) {
        auto* label = new QLabel(text, other_);
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        otherLayout_->addWidget(label);
    };
    add(table->status, bold(scaled(font(), 1.1)));
    add(table->explanation, font());
    // Either statement can be missing, and its heading is then left out with it.
    if (table->beforeSQL) {
        add(QStringLiteral("Before"), bold(font()));
        add(*table->beforeSQL, monospacedCaptionFont());
    }
    if (table->afterSQL) {
        add(QStringLiteral("After"), bold(font()));
        add(*table->afterSQL, monospacedCaptionFont());
    }
}

// MARK: The patch sheet

void ComparisonView::patchChanged() {
    const std::optional<SQLPatch>& patch = model_->patch();
    if (!patch) {
        // Withdrawing the patch in the model closes its sheet as if the user had dismissed it.
        if (patchView_)
            patchView_->reject();
        return;
    }
    // Only one patch sheet exists at a time; one that is already open stays as it is.
    if (patchView_)
        return;
    auto* sheet = new SQLPatchView(*patch, this);
    // Closing the sheet clears the patch in the model, whose presence stands for the sheet being
    // shown.
    connect(sheet, &QDialog::finished, this, [this] { model_->setPatch(std::nullopt); });
    // The sheet is still emitting its own signal at this point, so it is deleted later from the
    // event loop rather than directly.
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    patchView_ = sheet;
    // open() returns at once, unlike exec(), so no nested event loop runs inside the model's
    // signal.
    sheet->open();
}

} // namespace orvik
