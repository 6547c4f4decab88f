/*
 * Builds the content of a window around one workspace and keeps it in step with that workspace.
 * The constructor lays out the widgets, connects the workspace's signals to the update methods,
 * installs the two questions that need a dialog (rolling back, and choosing an export file), and
 * then runs each update once. Buttons only call the workspace; what they change comes back as
 * signals, and the update methods read the workspace again instead of keeping copies. Sheets and
 * the error alert work the same way, opening and closing as the workspace's flags and error
 * change. The view holds the workspace by reference, so the workspace must outlive it.
 */
#include "Orvik/Window/WorkspaceView.h"

#include "Orvik/Grid/DataGrid.h"
#include "Orvik/Plugins/Automation/AutomationNotice.h"
#include "Orvik/Query/QueryView.h"
#include "Orvik/Structure/StructureView.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Transfer/TransferStatus.h"
#include "Orvik/Window/FilterBar.h"
#include "Orvik/Kit/Divider.h"
#include "Orvik/Kit/Icons.h"
#include "Orvik/Kit/SheetSlot.h"
#include "Orvik/Kit/WindowFeatureList.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Window/LiveDatabaseNotice.h"
#include "Orvik/Window/MainToolbar.h"
#include "Orvik/Window/Sidebar.h"
#include "Orvik/Workspace/Workspace.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace orvik {

namespace {

// updateStatus compares the workspace's count status with this text to decide whether Cancel
// shows, so the two must match to the character.
const QString counting = QStringLiteral("Counting\u2026");

// The data grid of Data mode; it installs the workspace's grid closures itself.
QWidget* makeDataGrid(Workspace& model, QWidget* parent) {
    auto* grid = new DataGrid(model, parent);
    grid->setObjectName(QStringLiteral("dataGrid"));
    return grid;
}

// Needs a font sized in points, for example 13 becoming 12: Qt reports a point size of -1 for a
// font sized in pixels.
QFont oneSizeSmaller(const QFont& base) {
    QFont caption = base;
    caption.setPointSizeF(base.pointSizeF() - 1);
    return caption;
}

// A bar set apart by a light wash of the selection colour over the window's.
class TintedBar : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent* event) override {
        const QColor window = palette().color(QPalette::Window);
        const QColor wash = palette().color(QPalette::Highlight);
        // Nine parts window to one part highlight: a channel of 1.0 washed with 0.2 gives 0.92.
        // The palette is read at each paint, so a change of theme shows at the next one.
        const auto mix = [](float base, float accent) { return base * 0.9f + accent * 0.1f; };
        // The temporary painter ends with this statement. It has to, because the base class may
        // open its own painter next and a widget takes only one at a time.
        QPainter(this).fillRect(rect(), QColor::fromRgbF(mix(window.redF(), wash.redF()),
                                                          mix(window.greenF(), wash.greenF()),
                                                          mix(window.blueF(), wash.blueF())));
        QFrame::paintEvent(event);
    }
};

// Asks whether to roll back the change another program left unfinished in the file being opened.
bool confirmRollBack(QWidget* parent) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("Another program stopped in the middle of a change to this file. Roll the unfinished "
                               "change back and open the file?"));
    QPushButton* rollBack = box.addButton(QStringLiteral("Roll Back and Open"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return agrees and Escape declines.
    box.setDefaultButton(rollBack);
    box.setEscapeButton(cancel);
    execSheet(box);
    // Only the Roll Back button counts as consent; closing the box in some other way leaves the
    // answer at no.
    return box.clickedButton() == rollBack;
}

// A palette role instead of a fixed colour lets the label follow light and dark themes.
QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

WorkspaceView::WorkspaceView(Workspace& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("workspaceView"));
    setMinimumSize(780, 480);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    toolbar_ = new MainToolbar(model_, this);
    root->addWidget(toolbar_);
    root->addWidget(divider(this));

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("workspaceSplit"));
    // Dragging the handle can narrow the sidebar to its minimum width but not make it vanish.
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    splitter_->setStyleSheet(QStringLiteral("QSplitter::handle { background: palette(mid); }"));
    sidebar_ = new Sidebar(model_, splitter_);
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(buildDetail());
    // With stretch 0 against 1, widening the window gives the extra room to the detail column and
    // leaves the sidebar's width alone.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({Sidebar::preferredSidebarWidth, 1000});
    root->addWidget(splitter_, 1);

    filterEditor_ = new FilterEditor(model_, this);
    connect(toolbar_, &MainToolbar::filterRequested, this, &WorkspaceView::showFilterEditor);

    connect(&model_, &Workspace::modeChanged, this, &WorkspaceView::updateMode);
    connect(&model_, &Workspace::draftChanged, this, &WorkspaceView::updateDraftBar);
    connect(&model_, &Workspace::writingChanged, this, &WorkspaceView::updateDraftBar);
    // Busy and revision changes appear in both of these lists because the row count and the busy
    // state feed the empty-rows line as well as the status bar.
    for (auto signal : {&Workspace::selectedChanged, &Workspace::busyChanged, &Workspace::revisionChanged,
                        &Workspace::requestChanged})
        connect(&model_, signal, this, &WorkspaceView::updateContent);
    for (auto signal : {&Workspace::selectionBusyChanged, &Workspace::readOnlyHintChanged, &Workspace::busyChanged,
                        &Workspace::revisionChanged, &Workspace::countStatusChanged})
        connect(&model_, signal, this, &WorkspaceView::updateStatus);
    // Every change of the search text, typed or set by the workspace, goes to the debounce.
    connect(&model_, &Workspace::searchTextChanged, this, [this] { model_.searchChanged(); });
    connect(&model_, &Workspace::errorChanged, this, &WorkspaceView::followError);

    // The keyboard starts in the object list; the search field takes it only when asked.
    sidebar_->list()->setFocus();

    // A file another program left in the middle of a change opens only once the user agrees.
    model_.database().confirmRollBack = [view = QPointer<WorkspaceView>(this)] {
        // The closure is stored outside the view and may be called after the view is gone. The
        // QPointer is null by then, and the answer is no.
        return view && confirmRollBack(view->window());
    };

    // The export destination: the save panel, which confirms replacing an existing file.
    model_.transfer().chooseDestination = [view = QPointer<WorkspaceView>(this)](const QString& proposedName) {
        // Stays empty when the view is gone, the panel is cancelled or no file comes back; the
        // caller must take that as no destination.
        std::optional<QString> chosen;
        if (!view)
            return chosen;
        QFileDialog panel(view, QStringLiteral("Export"));
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.selectFile(proposedName);
        if (execSheet(panel) == QDialog::Accepted && !panel.selectedFiles().isEmpty())
            chosen = panel.selectedFiles().constFirst();
        return chosen;
    };

    // The connections above report only later changes. The sheets and each update therefore read
    // the workspace once now, or the window would open with unset labels and miss a flag or error
    // that is already set.
    bindSheets();
    updateMode();
    updateDraftBar();
    updateContent();
    updateStatus();
    followError();
}

// The sheets' slots go before the sheets (children of the view) and cut their connections to it,
// so no sheet's dismissal runs against a window that is going away.
WorkspaceView::~WorkspaceView() = default;

// MARK: Layout

QWidget* WorkspaceView::buildDetail() {
    auto* detail = new QWidget(splitter_);
    detail->setObjectName(QStringLiteral("detail"));
    auto* layout = new QVBoxLayout(detail);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The notices sit above the mode content and take no space while they have nothing to say.
    automationNotice_ = new PluginAutomationNotice(model_.automation(), [this] { model_.showAutomation(); }, detail);
    layout->addWidget(automationNotice_);
    liveDatabaseNotice_ = new LiveDatabaseNotice(model_, detail);
    layout->addWidget(liveDatabaseNotice_);

    modeContent_ = new QStackedWidget(detail);
    // The pages are made with modeContent_ as their parent, so the stack has to exist before they
    // are built.
    dataContent_ = buildDataContent();
    structureContent_ = new StructureView(model_, modeContent_);
    queryContent_ = new QueryView(model_.query(), modeContent_);
    modeContent_->addWidget(dataContent_);
    modeContent_->addWidget(structureContent_);
    modeContent_->addWidget(queryContent_);
    layout->addWidget(modeContent_, 1);
    layout->addWidget(divider(detail));
    layout->addWidget(buildModePicker());
    // The transfer status sits below the mode picker and takes no space while it is empty.
    layout->addWidget(new TransferStatus(model_.transfer(), detail));
    return detail;
}

// Stacks the draft bar, the filter bar, the grid area and the status bar. Only the grid area
// stretches, so the bars keep their own height.
QWidget* WorkspaceView::buildDataContent() {
    auto* content = new QWidget(modeContent_);
    content->setObjectName(QStringLiteral("dataContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(buildDraftBar());
    filterBar_ = new FilterBar(model_, content);
    layout->addWidget(filterBar_);

    // Switches between the grid page and the page shown when nothing is selected. The line for an
    // empty result belongs to the grid page, so the grid stays in view above it.
    gridOrEmpty_ = new QStackedWidget(content);
    gridPage_ = new QWidget(gridOrEmpty_);
    auto* gridLayout = new QVBoxLayout(gridPage_);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(0);
    grid_ = makeDataGrid(model_, gridPage_);
    gridLayout->addWidget(grid_, 1);
    emptyRows_ = secondaryLabel(QString(), gridPage_);
    emptyRows_->setObjectName(QStringLiteral("emptyRows"));
    emptyRows_->setContentsMargins(16, 12, 16, 12);
    emptyRows_->setWordWrap(true);
    gridLayout->addWidget(emptyRows_);
    gridOrEmpty_->addWidget(gridPage_);
    emptyState_ = buildEmptyState();
    gridOrEmpty_->addWidget(emptyState_);
    layout->addWidget(gridOrEmpty_, 1);

    layout->addWidget(divider(content));
    layout->addWidget(buildStatusBar());
    return content;
}

QWidget* WorkspaceView::buildDraftBar() {
    // The tint sets the bar apart from the filters below it.
    draftBar_ = new TintedBar(this);
    draftBar_->setObjectName(QStringLiteral("draftBar"));
    auto* outer = new QVBoxLayout(draftBar_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    auto* text = new QLabel(QStringLiteral("New row \u2014 omitted columns use database defaults."), draftBar_);
    text->setFont(oneSizeSmaller(text->font()));
    row->addWidget(text);
    row->addStretch();
    cancelDraft_ = new QPushButton(QStringLiteral("Cancel"), draftBar_);
    cancelDraft_->setObjectName(QStringLiteral("cancelDraft"));
    insertRow_ = new QPushButton(QStringLiteral("Insert Row"), draftBar_);
    insertRow_->setObjectName(QStringLiteral("insertRow"));
    insertRow_->setDefault(true);
    row->addWidget(cancelDraft_);
    row->addWidget(insertRow_);
    outer->addLayout(row);
    outer->addWidget(divider(draftBar_));
    connect(cancelDraft_, &QPushButton::clicked, this, &WorkspaceView::cancelDraft);
    connect(insertRow_, &QPushButton::clicked, this, &WorkspaceView::insertDraft);
    return draftBar_;
}

QWidget* WorkspaceView::buildStatusBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("statusBar"));
    // Labels made as children of the bar inherit this smaller font. The button is given it
    // explicitly further down, as Qt can assign buttons a font of their own on some platforms.
    bar->setFont(oneSizeSmaller(font()));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(7, 7, 7, 7);
    row->setSpacing(6);
    statusHintIcon_ = new SymbolView(Symbol::lock, 12, bar);
    statusHintIcon_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(statusHintIcon_);
    statusState_ = new QLabel(bar);
    statusState_->setObjectName(QStringLiteral("statusState"));
    row->addWidget(statusState_);
    statusCount_ = new QLabel(bar);
    statusCount_->setObjectName(QStringLiteral("statusCount"));
    row->addSpacing(6);
    row->addWidget(statusCount_);
    row->addStretch();
    statusCancel_ = new QPushButton(QStringLiteral("Cancel"), bar);
    statusCancel_->setObjectName(QStringLiteral("statusCancel"));
    statusCancel_->setFont(bar->font());
    // The button must not be hidden before the height is measured: a layout leaves hidden widgets
    // out of its size hint, and the bar would then be fixed without room for it.
    row->addWidget(statusCancel_);
    // The bar keeps its height whether or not the button shows.
    bar->setFixedHeight(bar->sizeHint().height());
    connect(statusCancel_, &QPushButton::clicked, this, &WorkspaceView::cancelLoading);
    return bar;
}

QWidget* WorkspaceView::buildEmptyState() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("emptyState"));
    // A plain child widget paints no background of its own, so without this the page would show
    // the window's colour instead of the Base role used for content.
    page->setAutoFillBackground(true);
    page->setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(8);
    layout->addStretch();
    auto* icon = new SymbolView(Symbol::table, 48, page);
    icon->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Orvik"), page);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* description = secondaryLabel(QStringLiteral("Choose a table to see its data."), page);
    description->setAlignment(Qt::AlignCenter);
    layout->addWidget(description);
    layout->addStretch();
    return page;
}

QWidget* WorkspaceView::buildModePicker() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("modeRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addStretch();
    auto* picker = new QWidget(row);
    picker->setObjectName(QStringLiteral("modePicker"));
    picker->setAccessibleName(QStringLiteral("Workspace tabs"));
    picker->setToolTip(QStringLiteral("Mode"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    modeGroup_ = new QButtonGroup(this);
    modeGroup_->setExclusive(true);
    for (std::size_t i = 0; i < windowModes.size(); ++i) {
        const WindowMode mode = windowModes[i];
        auto* segment = new QToolButton(picker);
        // modeButton finds the segment by this name, so both places must build it in the same way.
        segment->setObjectName(QStringLiteral("mode") + windowModeTitle(mode));
        segment->setText(windowModeTitle(mode));
        segment->setCheckable(true);
        segment->setMinimumWidth(92);
        segment->setStyleSheet(segmentStyleSheet(i == 0, i == windowModes.size() - 1));
        modeGroup_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
        // Uses clicked, which setChecked does not emit. When updateMode checks a segment to follow
        // the workspace, the mode is therefore not set a second time.
        connect(segment, &QToolButton::clicked, this, [this, mode] { model_.setMode(mode); });
    }
    layout->addWidget(picker);
    layout->addStretch();
    return row;
}

// Searches the view's children by the name given in buildModePicker, and returns null if no
// segment has it; updateMode allows for that.
QToolButton* WorkspaceView::modeButton(WindowMode mode) const {
    return findChild<QToolButton*>(QStringLiteral("mode") + windowModeTitle(mode));
}

// MARK: Following the workspace

void WorkspaceView::updateMode() {
    const WindowMode mode = model_.mode();
    // Any mode other than query and structure shows the data page.
    QWidget* page = mode == WindowMode::query       ? queryContent_
                    : mode == WindowMode::structure ? structureContent_
                                                    : dataContent_;
    modeContent_->setCurrentWidget(page);
    if (QAbstractButton* segment = modeButton(mode))
        segment->setChecked(true);
}

void WorkspaceView::updateDraftBar() {
    draftBar_->setVisible(model_.draft().has_value());
    // Insert is off while a write runs, so a second click cannot send the same draft again; Cancel
    // stays available.
    insertRow_->setEnabled(!model_.writing());
}

void WorkspaceView::updateContent() {
    gridOrEmpty_->setCurrentWidget(model_.selected() ? gridPage_ : emptyState_);
    // Zero rows count as empty only once loading has ended. Otherwise the message would flash up
    // each time a table with rows is opened.
    const bool empty = model_.selected() && model_.rowCount() == 0 && !model_.busy();
    emptyRows_->setVisible(empty);
    emptyRows_->setText(model_.activeFilterCount() == 0
                            ? QStringLiteral("This table has no rows. Unlock Orvik to add one.")
                            : QStringLiteral("No rows match these filters."));
}

// Shows one of three states, in this order: a selection being loaded, the read-only hint, then the
// row count. The count label belongs to the last one only. In the other two it is hidden and keeps
// its old text, which is why statusText checks its visibility before reading it.
void WorkspaceView::updateStatus() {
    const bool hint = !model_.selectionBusy() && model_.readOnlyHint();
    statusHintIcon_->setVisible(hint);
    statusCount_->setVisible(!model_.selectionBusy() && !hint);
    if (model_.selectionBusy()) {
        statusState_->setText(QStringLiteral("Loading selection\u2026"));
        statusState_->setForegroundRole(QPalette::WindowText);
    } else if (hint) {
        statusState_->setText(QStringLiteral("Read only \u2014 click the lock to edit."));
        statusState_->setForegroundRole(QPalette::PlaceholderText);
    } else {
        // With 200 rows in the workspace this reads "200 rows loaded", and the count status
        // follows in its own label.
        statusState_->setText(model_.busy() ? QStringLiteral("Loading\u2026")
                                            : QString::number(model_.rowCount()) + QStringLiteral(" rows loaded"));
        statusState_->setForegroundRole(QPalette::WindowText);
        statusCount_->setText(model_.countStatus());
    }
    // Judged apart from the text shown: if the read-only hint is up while rows load, the button
    // still appears.
    statusCancel_->setVisible(model_.busy() || model_.selectionBusy() || model_.countStatus() == counting);
}

QString WorkspaceView::statusText() const {
    // isVisibleTo asks only whether the label is hidden within its bar, so the text can be read
    // even while the window is not shown or another mode is in front.
    if (statusCount_->isVisibleTo(statusCount_->parentWidget()) && !statusCount_->text().isEmpty())
        return statusState_->text() + QLatin1Char(' ') + statusCount_->text();
    return statusState_->text();
}

QString WorkspaceView::emptyRowsText() const {
    // Visibility relative to gridPage_ says nothing about whether that page is in front, so the
    // stack's current page is checked as well.
    return emptyRows_->isVisibleTo(gridPage_) && gridOrEmpty_->currentWidget() == gridPage_ ? emptyRows_->text()
                                                                                           : QString();
}

// MARK: Actions

void WorkspaceView::showFilterEditor() {
    // Without a schema there are no columns to filter by, so the request is dropped.
    if (!model_.schema())
        return;
    filterEditor_->prepare();
    filterEditor_->open();
}

// Clicking a button does not take the focus on every platform, so a cell editor may still hold it
// here. clearFocus delivers the focus-out event before it returns, so what the editor commits in
// response is in the draft by the time it is read below. Only a widget of this window is touched.
void WorkspaceView::insertDraft() {
    // A cell still being typed belongs to the draft: committing it happens when its editor
    // loses the focus.
    if (QWidget* focused = QApplication::focusWidget(); focused && focused->window() == window())
        focused->clearFocus();
    // Committing may have ended the draft (the table changed or the window locked meanwhile):
    // then there is nothing left to insert, and inserting defaults would add a row nobody asked for.
    if (!model_.draft())
        return;
    model_.insert(*model_.draft());
}

void WorkspaceView::cancelDraft() { model_.cancelDraft(); }

// The one Cancel button serves both the loading and the row count, which are stopped by separate
// calls.
void WorkspaceView::cancelLoading() {
    model_.cancel();
    model_.stopCount();
}

// MARK: Sheets

// One slot per sheet of the window's features, in the order they were added. A sheet that stands
// over the palette's is made over the palette's sheet while it is up, so the palette waits behind
// it; any other over the window.
void WorkspaceView::bindSheets() {
    // Set once the loop has passed the palette's entry. A sheet meant to stand over the palette
    // must therefore come later in the list; an earlier one finds null here and goes over the
    // window.
    const SheetSlot* palette = nullptr;
    for (const WindowSheet& entry : model_.featureList().sheets()) {
        const SheetFlag& flag = entry.flag;
        const SheetSlot* over = entry.place == SheetPlace::overPalette ? palette : nullptr;
        auto makeOver = [this, make = entry.make, over]() {
            // Asked each time the sheet is made, not when it is bound, because the palette may be
            // up at one time and closed at another. The captured slot pointer stays valid while
            // sheets_ grows, since the vector moves the unique_ptrs and not the slots they own.
            QDialog* behind = over ? over->sheet() : nullptr;
            return make(behind ? static_cast<QWidget*>(behind) : this);
        };
        // The slot receives what it needs to work alone: how to make the dialog, how to set the
        // flag back to false, and the feature's own dismissal step.
        SheetSlot& sheet = *sheets_.emplace_back(std::make_unique<SheetSlot>(
            this, std::move(makeOver), [setShown = flag.setShown] { setShown(false); }, entry.dismissed));
        flag.onChanged(this, [&sheet, shown = flag.shown] { sheet.follow(shown()); });
        // The flag may have been set before the connection was made, so its present value is
        // applied at once.
        sheet.follow(flag.shown());
        if (entry.place == SheetPlace::palette)
            palette = &sheet;
    }
}

// Lists the sheets in the order their slots were bound, which need not be the order in which they
// were opened. Slots with no dialog up are skipped.
QList<QDialog*> WorkspaceView::presentedSheets() const {
    QList<QDialog*> shown;
    for (const std::unique_ptr<SheetSlot>& sheet : sheets_)
        if (QDialog* dialog = sheet->sheet())
            shown.append(dialog);
    return shown;
}

// MARK: Errors

QMessageBox* WorkspaceView::errorAlert() const { return errorAlert_; }

// Keeps at most one alert for the workspace's error: a first error opens it, a further one
// replaces its text, and clearing the error closes it.
void WorkspaceView::followError() {
    const std::optional<QString>& error = model_.error();
    if (!error) {
        if (QMessageBox* alert = errorAlert_) {
            errorAlert_ = nullptr;
            // Must come before close(), which emits finished; the handler connected below would
            // otherwise clear the error again from inside this call.
            alert->disconnect(this);
            alert->close();
            // This can run from the alert's own finished signal, when OK clears the error, so the
            // box may only be deleted once control is back in the event loop.
            alert->deleteLater();
        }
        return;
    }
    if (!errorAlert_) {
        errorAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orvik"), QString(), QMessageBox::Ok, this);
        errorAlert_->setObjectName(QStringLiteral("errorAlert"));
        // Failures quote the file's names and SQLite's messages.
        errorAlert_->setTextFormat(Qt::PlainText);
        // "OK" or any other way of closing it clears the error.
        connect(errorAlert_, &QDialog::finished, this, [this] { model_.setError(std::nullopt); });
        errorAlert_->setText(*error);
        // open() returns at once, unlike exec(), so the workspace goes on running and can still
        // change or clear the error while the alert is up.
        errorAlert_->open();
        return;
    }
    errorAlert_->setText(*error);
}

} // namespace orvik
