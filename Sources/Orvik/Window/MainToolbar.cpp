/*
 * Builds the toolbar of a database window and keeps its items in step with the workspace. Simple
 * items connect straight to workspace methods, while locking and the guided changes pass through
 * code here first, because a cell edit must end or a shared model must be prepared. State flows
 * back through updateState, which rereads the workspace whenever a connected signal arrives and
 * sets enabled states, texts and icons from it. The constructor must create the items and the More
 * menu before it calls updateState, which dereferences them.
 */
#include "Orvik/Window/MainToolbar.h"

#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Transfer/GuidedChangeModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Kit/Icons.h"
#include "Orvik/Window/StatusPill.h"
#include "Orvik/Kit/TableSearchField.h"
#include "Orvik/Workspace/Workspace.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QToolButton>

#include <memory>

namespace orvik {

namespace {

// The lock button and its key. Locking first ends the cell edit in progress, whose editor
// commits when it loses the focus, so the typed value is written rather than dropped; the lock
// follows once that write has ended, unless the window was locked, unlocked or reopened meanwhile.
void toggleLockAfterEditing(Workspace& model, QWidget* window) {
    if (model.unlocked()) {
        // Focus is taken only from a widget of this window, so an edit in another window is left
        // alone.
        if (QWidget* focused = QApplication::focusWidget(); focused && focused->window() == window)
            focused->clearFocus();
    }
    // Clearing the focus may just have started a write. With none running the lock can change at
    // once; otherwise the toggle waits for the signal below.
    if (!model.writing()) {
        model.toggleLock();
        return;
    }
    // Remember the state the click was meant for. If something else locks the window while the
    // write runs, a late toggle would unlock it again, so a mismatch in either value drops the
    // toggle.
    const bool wasUnlocked = model.unlocked();
    const WriteGate::Binding asked = model.gate().binding();
    // The lambda must end its own connection, which exists only after connect returns. The shared
    // pointer is copied into the lambda first and filled afterwards, so both see the same object.
    // With window as the context, Qt drops the connection if the window is destroyed first.
    auto waiting = std::make_shared<QMetaObject::Connection>();
    *waiting = QObject::connect(&model, &Workspace::writingChanged, window, [&model, waiting, wasUnlocked, asked] {
        // The signal tells of a change, not of an end, so stay connected while a write is still
        // running.
        if (model.writing())
            return;
        // Disconnect before toggling, or later writes would toggle the lock again.
        QObject::disconnect(*waiting);
        if (model.unlocked() == wasUnlocked && model.gate().binding() == asked)
            model.toggleLock();
    });
}

} // namespace

MainToolbar::MainToolbar(Workspace& model, QWidget* parent) : QToolBar(parent), model_(model) {
    setObjectName(QStringLiteral("mainToolbar"));
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    layout()->setSpacing(4);

    refresh_ = addAction(symbolIcon(Symbol::refresh), QStringLiteral("Refresh"), &model_, &Workspace::refresh);
    refresh_->setToolTip(QStringLiteral("Refresh"));
    refresh_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));

    lock_ = addAction(symbolIcon(Symbol::lock), QStringLiteral("Lock"), this,
                      [this] { toggleLockAfterEditing(model_, window()); });
    lock_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));

    newRow_ = addAction(symbolIcon(Symbol::plus), QStringLiteral("New Row"), &model_, &Workspace::startDraft);
    newRow_->setToolTip(QStringLiteral("New Row"));
    // The toolbar creates the button when the action is added, so buttonFor must come after
    // addAction.
    buttonFor(newRow_)->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    more_ = new QMenu(QStringLiteral("More"), this);
    more_->setObjectName(QStringLiteral("moreMenu"));
    buildMoreMenu();
    moreItem_ = more_->menuAction();
    moreItem_->setIcon(symbolIcon(Symbol::more));
    moreItem_->setToolTip(QStringLiteral("More"));
    addAction(moreItem_);
    buttonFor(moreItem_)->setPopupMode(QToolButton::InstantPopup);
    // The symbol itself says "more"; the arrow would crowd it.
    buttonFor(moreItem_)->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));

    filter_ = addAction(symbolIcon(Symbol::filter), QStringLiteral("Filter"), this, &MainToolbar::filterRequested);
    buttonFor(filter_)->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // The search and the status sit at the trailing end of the bar.
    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);

    auto* searchBox = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchBox);
    searchLayout->setContentsMargins(6, 6, 6, 6);
    search_ = new TableSearchField(searchBox);
    searchLayout->addWidget(search_);
    addWidget(searchBox);
    // The field and the workspace hold the same search text: edits go to setSearch, and changes
    // made elsewhere come back through searchTextChanged.
    search_->setBoundText(model_.search());
    connect(search_, &TableSearchField::edited, &model_, &Workspace::setSearch);
    connect(&model_, &Workspace::searchTextChanged, search_, [this] { search_->setBoundText(model_.search()); });
    connect(&model_, &Workspace::searchFocusRequestChanged, search_, &TableSearchField::requestFocus);

    // The status display: the pill, then whatever the program places beside it (10 points apart).
    statusDisplay_ = new QWidget(this);
    statusDisplay_->setObjectName(QStringLiteral("statusDisplay"));
    auto* statusLayout = new QHBoxLayout(statusDisplay_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(10);
    pill_ = new StatusPill(model_, statusDisplay_);
    statusLayout->addWidget(pill_, 0, Qt::AlignVCenter);
    addWidget(statusDisplay_);
    auto* trailing = new QWidget(this);
    trailing->setFixedWidth(4);
    // The action of this last spacer is kept because addTrailingControl inserts before it. Adding
    // A and then B gives A, B, spacer, in the order of the calls.
    trailingSpace_ = addWidget(trailing);

    // One list can hold these because they are signals of Workspace with the same signature;
    // busyChanged belongs to another class and needs its own connect.
    for (auto signal : {&Workspace::unlockedChanged, &Workspace::writingChanged, &Workspace::schemaChanged,
                        &Workspace::sessionChanged, &Workspace::urlChanged, &Workspace::requestChanged})
        connect(&model_, signal, this, &MainToolbar::updateState);
    connect(&model_.transfer(), &TransferModel::busyChanged, this, &MainToolbar::updateState);
    updateState();
}

void MainToolbar::addStatusAccessory(QWidget* widget) {
    // The cast relies on the constructor giving statusDisplay_ a QHBoxLayout, so the two must
    // change together.
    static_cast<QHBoxLayout*>(statusDisplay_->layout())->addWidget(widget, 0, Qt::AlignVCenter);
}

QAction* MainToolbar::addTrailingControl(QWidget* widget) { return insertWidget(trailingSpace_, widget); }

// Gives null for an action without a tool button directly on this bar, such as an entry inside the
// More menu.
QToolButton* MainToolbar::buttonFor(QAction* action) const {
    return qobject_cast<QToolButton*>(widgetForAction(action));
}

void MainToolbar::buildMoreMenu() {
    Workspace& model = model_;
    automations_ = more_->addAction(QStringLiteral("Automations\u2026"), &model, &Workspace::showAutomation);
    databaseInfo_ = more_->addAction(QStringLiteral("Database Info\u2026"), &model, &Workspace::showDatabaseInfo);
    whatChanged_ = more_->addAction(QStringLiteral("What Changed?"), &model, &Workspace::showWhatChanged);
    createSnapshot_ = more_->addAction(QStringLiteral("Create Snapshot\u2026"), &model, &Workspace::showSnapshots);
    pluginHistory_ =
        more_->addAction(QStringLiteral("Plugin Edit History\u2026"), &model, &Workspace::showPluginHistory);
    snapshots_ = more_->addAction(QStringLiteral("Snapshots\u2026"), &model, &Workspace::showSnapshots);
    more_->addSeparator();
    newTable_ = more_->addAction(QStringLiteral("New Table\u2026"), &model, &Workspace::showCreateTable);
    more_->addSeparator();
    import_ = more_->addAction(QStringLiteral("Import CSV\u2026"), &model, &Workspace::showImport);
    cleanUp_ = more_->addAction(QStringLiteral("Clean Up Rows\u2026"), this,
                                [this] { showGuidedChange(&Workspace::setCleanupShown); });
    reconcile_ = more_->addAction(QStringLiteral("Reconcile CSV\u2026"), this,
                                  [this] { showGuidedChange(&Workspace::setReconcileShown); });
    countRows_ = more_->addAction(QStringLiteral("Count Rows"), &model, &Workspace::countRows);

    // Formats become submenus and scopes their entries, so a new row in either table shows up here
    // without further code.
    for (const ExportFormatRow& format : exportFormats) {
        QMenu* submenu = more_->addMenu(QStringLiteral("Export ") + format.title.toString());
        for (const ExportScopeRow& scope : exportScopes) {
            submenu->addAction(scope.title.toString() + QStringLiteral("\u2026"), this, [this, format, scope] {
                // The selection is read when the entry is chosen, not when the menu is built.
                // Selected rows pass false with the positions, the entire table passes true with
                // no set, and another scope passes false with no set. An absent set therefore
                // differs from an empty selection.
                std::optional<QSet<int>> selected;
                if (scope.scope == ExportScope::selectedRows)
                    selected = model_.selectedGridPositions();
                model_.transfer().exportRows(format.format, scope.scope == ExportScope::entireTable,
                                             std::move(selected));
            });
        }
        exportMenus_.append(submenu);
    }
}

// The member pointer picks which panel opens, so both guided changes share these checks and this
// preparation. Without a schema, allowEditing is not even called.
void MainToolbar::showGuidedChange(void (Workspace::*setShown)(bool)) {
    // A locked window shows its read-only hint instead.
    if (!model_.schema() || !model_.allowEditing())
        return;
    // Each opening starts from a clean model that works for this window.
    GuidedChangeModel& guided = model_.guidedChanges();
    // The model is shared between openings, so it is prepared completely before the panel is
    // shown.
    guided.workspace = model_.guidedChangeWindow();
    guided.updateAccess();
    guided.invalidate();
    (model_.*setShown)(true);
}

// Recomputes everything instead of tracking what changed, so repeated calls do no harm. A new
// condition read here also needs its change signal connected in the constructor.
void MainToolbar::updateState() {
    const bool snapshot = model_.readOnlySnapshot();
    const bool unlocked = model_.unlocked();
    const bool writing = model_.writing();
    const bool session = model_.session() != nullptr;
    const bool url = model_.url().has_value();
    const bool schema = model_.schema().has_value();

    // Disabling the action also disables its shortcut, so a further toggle cannot be queued while
    // toggleLockAfterEditing waits for a write.
    lock_->setEnabled(!snapshot && !writing);
    lock_->setIcon(symbolIcon(unlocked ? Symbol::lockOpen : Symbol::lock));
    // The snapshot text is chosen before the lock state is looked at, and it explains why the item
    // is disabled.
    lock_->setToolTip(snapshot   ? QStringLiteral("Historical snapshots are always read-only")
                      : unlocked ? QStringLiteral("Editing Enabled \u2014 Click to return to read-only mode")
                                 : QStringLiteral("Read Only \u2014 Click to enable editing"));
    if (QToolButton* button = buttonFor(lock_))
        button->setAccessibleName(unlocked ? QStringLiteral("Editing Enabled") : QStringLiteral("Read Only"));

    // The schema test must stand before the dereference, since the optional may be empty.
    newRow_->setEnabled(unlocked && schema && model_.schema()->editable() && !writing);

    // Two active filters give "Filters (2)" and the active symbol; zero restores the plain title
    // and symbol.
    const int filters = model_.activeFilterCount();
    filter_->setEnabled(schema);
    if (filters == 0) {
        filter_->setText(QStringLiteral("Filter"));
        filter_->setIcon(symbolIcon(Symbol::filter));
        filter_->setToolTip(QStringLiteral("Add a filter"));
    } else {
        filter_->setText(QStringLiteral("Filters (%1)").arg(filters));
        filter_->setIcon(symbolIcon(Symbol::filterActive));
        filter_->setToolTip(QStringLiteral("%1 active filters \u2014 add a filter").arg(filters));
    }

    automations_->setEnabled(session && !snapshot);
    databaseInfo_->setEnabled(session);
    whatChanged_->setEnabled(url && !snapshot);
    createSnapshot_->setEnabled(url && !snapshot);
    // Stays available in a historical snapshot, unlike the entries set just before and after it.
    pluginHistory_->setEnabled(url);
    snapshots_->setEnabled(url && !snapshot);
    newTable_->setEnabled(url && !writing && !snapshot);
    // Import asks for no schema, while the two guided changes below do, matching the check in
    // showGuidedChange.
    import_->setEnabled(!writing && unlocked);
    cleanUp_->setEnabled(schema && !writing && unlocked);
    reconcile_->setEnabled(schema && !writing && unlocked);
    countRows_->setEnabled(schema);
    // Exporting works in a locked window too; a missing schema or a running transfer blocks it.
    // The const view keeps the loop from detaching the list.
    for (QMenu* submenu : std::as_const(exportMenus_))
        submenu->setEnabled(schema && !model_.transfer().busy());
}

} // namespace orvik
