/*
 * Builds the menus of the bar from one constexpr table, with a row for each command giving its
 * place, title, key, function and optional enablement rule. Building tags each command item with
 * its command as a dynamic property; a triggered item reads the tag back, looks up the row and
 * calls its function with the delegate and the item, whose data may hold a path or an export
 * choice. Validation walks the same items and applies the rows' rules to the current workspace and
 * the focused widget. The lookup is by enum value, so the table must stay in the order of
 * MenuCommand, which is asserted at compile time.
 */
#include "Orvik/Shell/MainMenu.h"

#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/Updater.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "OrvikCore/Transfer/ExportFormat.h"
#include "Orvik/Kit/PluginText.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>

namespace orvik {

namespace {

// Name of the dynamic property that ties a QAction to its MenuCommand: written by add() and read
// back by command(). An item without it is not treated as a command.
const char* const commandProperty = "orvikCommand";

// Appended to the title of each export scope when the menus are built, so a lookup by title has to
// include it.
const QString ellipsis = QStringLiteral("\u2026");

// The menus of the bar, in bar order, and the Open Recent submenu of File.
enum class Menu { application, file, openRecent, edit, view, tools, window };

// The bar's menus are created in the order of the table's rows, not of this enum. MainMenu.h reads
// the application menu at position 0 and the window menu at position 5, so adding or moving a menu
// in the table shifts what those accessors return.
QString menuTitle(Menu menu) {
    switch (menu) {
    case Menu::application:
        return QStringLiteral("Orvik");
    case Menu::file:
        return QStringLiteral("File");
    case Menu::openRecent:
        return QStringLiteral("Open Recent");
    case Menu::edit:
        return QStringLiteral("Edit");
    case Menu::view:
        return QStringLiteral("View");
    case Menu::tools:
        return QStringLiteral("Tools");
    case Menu::window:
        return QStringLiteral("Window");
    }
    // Each enumerator returns above; this covers a value outside the enum and keeps the compiler
    // from warning about a missing return.
    return {};
}

// Who answers a command: the delegate, which validates its items, or the responder chain (the
// focused widget, the key window, the application), whose items are enabled unless their row
// has a rule.
enum class Target { delegate, responder };

// What an Export item exports; kept in the item's data.
struct ExportItem {
    // Both values are needed to perform an export, because all Export items share the one command
    // exportRows and differ only in this data.
    ExportFormat format;
    ExportScope scope;
};

std::optional<ExportItem> exportItem(const QAction& item) {
    // The exact type is checked first, since value() on data of another type would give a
    // default-constructed ExportItem that looks like a real choice.
    if (item.data().metaType() != QMetaType::fromType<ExportItem>())
        return std::nullopt;
    return item.data().value<ExportItem>();
}

// An edit command goes to the focused widget first, as to the first responder: its slot of that
// name answers when it has one.
bool sendToFocus(const char* slot) {
    // invokeMethod finds the slot by name at run time and returns false when the widget has none.
    // True means only that the slot was called: a read-only field that ignores a paste still
    // counts as having answered.
    QWidget* focus = QApplication::focusWidget();
    return focus && QMetaObject::invokeMethod(focus, slot);
}

// The focused text field and what its own editing offers now. Undo, Redo and Cut act on it when
// it is focused; every other focused control leaves Undo and Redo to the window's list of cell
// edits and has nothing to cut.
struct FocusedText {
    QWidget* widget = nullptr;
    // The three flags are false for a read-only field, even one with a selection or an undo
    // history.
    bool canUndo = false;
    bool canRedo = false;
    bool canCut = false;
};

// Returns a value for a focused text field even when all its flags are false, so callers must test
// the flag they need and not just whether there is a value. Empty when nothing has focus, because
// qobject_cast passes null through, or when the focus is on another kind of control.
std::optional<FocusedText> focusedText() {
    QWidget* focus = QApplication::focusWidget();
    // An editable combo box holds the focus itself on behalf of its inner line edit, which does
    // the editing. A combo box that is not editable has no line edit and falls through to the
    // empty result.
    if (auto* box = qobject_cast<QComboBox*>(focus); box && box->lineEdit())
        focus = box->lineEdit();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        const bool editable = !line->isReadOnly();
        return FocusedText{line, editable && line->isUndoAvailable(), editable && line->isRedoAvailable(),
                           editable && line->hasSelectedText()};
    }
    // QPlainTextEdit and QTextEdit have no common base class offering these queries, so the shared
    // rule takes their values as arguments.
    const auto document = [](QWidget* widget, bool readOnly, QTextDocument* text, bool selection) {
        return FocusedText{widget, !readOnly && text->isUndoAvailable(), !readOnly && text->isRedoAvailable(),
                           !readOnly && selection};
    };
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus))
        return document(plain, plain->isReadOnly(), plain->document(), plain->textCursor().hasSelection());
    if (auto* rich = qobject_cast<QTextEdit*>(focus))
        return document(rich, rich->isReadOnly(), rich->document(), rich->textCursor().hasSelection());
    return std::nullopt;
}

// Undo (or Redo): the focused text field's step when it has one, else the current window's.
void takeStep(AppDelegate& app, bool undoing) {
    // Having the focus is not enough, the field must also have a step to take. With the cursor in
    // a field that has no changes while the window has one cell edit to undo, Undo reverts the
    // cell edit.
    if (const std::optional<FocusedText> text = focusedText(); text && (undoing ? text->canUndo : text->canRedo)) {
        // Called by name because QLineEdit and the two text edits share no base class that
        // declares undo and redo.
        QMetaObject::invokeMethod(text->widget, undoing ? "undo" : "redo");
        return;
    }
    // Without a current workspace the command does nothing.
    if (Workspace* workspace = app.currentModel()) {
        if (undoing)
            workspace->undoEdit();
        else
            workspace->redoEdit();
    }
}

// Mirrors the choice made in takeStep, and stepTitle makes it once more. The three conditions must
// change together, or the item would be enabled or named for a step other than the one it takes.
bool canTakeStep(const AppDelegate& app, bool undoing) {
    if (const std::optional<FocusedText> text = focusedText(); text && (undoing ? text->canUndo : text->canRedo))
        return true;
    Workspace* workspace = app.currentModel();
    return workspace && (undoing ? workspace->undo().canUndo() : workspace->undo().canRedo());
}

// The rows use designated initializers, which C++ accepts only in declaration order, so a new
// field has to be placed where the rows can name it in sequence. The string views point at
// literals, which live as long as the program.
struct CommandRow {
    MenuCommand command;
    Menu menu;
    // The item's title. Open Recent and Export name the submenu: its items are titled by the
    // file they open and by the export's format and scope.
    QStringView title;
    // Portable QKeySequence text; empty for none.
    QStringView key = {};
    // Decides which pass of MainMenu::validate handles the item. A delegate item without a rule is
    // set enabled on each validation; a responder item without one is left as it is.
    Target target = Target::responder;
    bool separatorBefore = false;
    bool checkable = false;
    // Required in each row, which the compile-time check enforces. The item is passed along
    // because the Open Recent and Export functions read their argument from its data.
    void (*perform)(AppDelegate&, const QAction&) = nullptr;
    // Whether the item is enabled now (it may also set the check mark); none: always enabled.
    bool (*enabled)(const AppDelegate&, QAction&) = nullptr;
    // The title the item shows now, set on validation (Undo and Redo name their step); none: `title`.
    QString (*currentTitle)(const AppDelegate&) = nullptr;
};

// "Undo Edit Cells": the verb followed by the step the current window's undo list would take; the
// verb alone while a focused text field takes the step.
QString stepTitle(const AppDelegate& app, const QString& verb, bool undoing) {
    if (const std::optional<FocusedText> text = focusedText(); text && (undoing ? text->canUndo : text->canRedo))
        return verb;
    Workspace* workspace = app.currentModel();
    if (!workspace)
        return verb;
    const QUndoStack& stack = workspace->undo();
    // Left empty when there is nothing to undo or redo, or when the step was pushed without a
    // text; the title is then the bare verb with no trailing space.
    const QString step = undoing ? (stack.canUndo() ? stack.undoText() : QString())
                                 : (stack.canRedo() ? stack.redoText() : QString());
    return step.isEmpty() ? verb : verb + u' ' + step;
}

// Every command of the menu bar in menu order, which is also the order of MenuCommand.
constexpr CommandRow commandRows[] = {
    // Orvik (the updater's items follow About)
    {.command = MenuCommand::about,
     .menu = Menu::application,
     .title = u"About Orvik",
     .perform =
         [](AppDelegate&, const QAction&) {
             // The active window becomes the parent, so the box opens over it; with no active
             // window the parent is null and the box stands alone.
             QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About Orvik"),
                                QStringLiteral("<b>Orvik</b><p>Browse, query and carefully edit SQLite databases.</p>"));
         }},
    {.command = MenuCommand::quit,
     .menu = Menu::application,
     .title = u"Quit Orvik",
     .key = u"Ctrl+Q",
     .separatorBefore = true,
     .perform =
         [](AppDelegate& app, const QAction&) { app.terminate(); }},

    // File
    {.command = MenuCommand::newDatabase,
     .menu = Menu::file,
     .title = u"New Database\u2026",
     .key = u"Ctrl+N",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.createAppDatabase(); }},
    {.command = MenuCommand::open,
     .menu = Menu::file,
     .title = u"Open\u2026",
     .key = u"Ctrl+O",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.openFile(); }},
    {.command = MenuCommand::openRecent,
     .menu = Menu::file,
     .title = u"Open Recent",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction& item) { app.openRecent(item.data().toString()); }},
    {.command = MenuCommand::clearRecentDocuments,
     .menu = Menu::openRecent,
     .title = u"Clear Menu",
     .perform = [](AppDelegate&, const QAction&) { RecentDocuments::clear(); }},
    {.command = MenuCommand::openInNewTab,
     .menu = Menu::file,
     .title = u"Open Database in New Tab\u2026",
     .key = u"Ctrl+T",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.openFile(); }},
    {.command = MenuCommand::closeTab,
     .menu = Menu::file,
     .title = u"Close Tab",
     .key = u"Ctrl+W",
     .perform = [](AppDelegate& app, const QAction&) { app.closeTab(); }},
    {.command = MenuCommand::newTable,
     .menu = Menu::file,
     .title = u"New Table\u2026",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.createTable(); },
     .enabled =
         [](const AppDelegate& app, QAction&) {
             // Needs a workspace with a URL and no write in progress.
             Workspace* workspace = app.currentModel();
             return workspace && workspace->url() && !workspace->writing();
         }},
    {.command = MenuCommand::importCSV,
     .menu = Menu::file,
     .title = u"Import CSV\u2026",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.importCSV(); },
     .enabled =
         [](const AppDelegate& app, QAction&) {
             Workspace* workspace = app.currentModel();
             return workspace && !workspace->writing() && workspace->unlocked();
         }},
    {.command = MenuCommand::exportRows,
     .menu = Menu::file,
     .title = u"Export",
     .target = Target::delegate,
     .perform =
         [](AppDelegate& app, const QAction& item) {
             // An item without export data yields no choice, and nothing is exported.
             if (const std::optional<ExportItem> choice = exportItem(item))
                 app.exportRows(choice->format, choice->scope);
         },
     .enabled =
         [](const AppDelegate& app, QAction& item) {
             Workspace* workspace = app.currentModel();
             // These conditions apply to each Export item: a loaded schema and no transfer already
             // running.
             if (!workspace || !workspace->schema() || workspace->transfer().busy())
                 return false;
             const std::optional<ExportItem> choice = exportItem(item);
             // Only the selected-rows scope depends on the grid's selection, so with nothing
             // selected those items are disabled while the other scopes stay available.
             if (choice && choice->scope == ExportScope::selectedRows)
                 return !workspace->selectedGridPositions().isEmpty();
             return true;
         }},

    // Edit: a focused text field answers first; Undo and Redo otherwise step the window's list,
    // and a Paste that no focused control takes tells a locked window's user why nothing happens.
    {.command = MenuCommand::undo,
     .menu = Menu::edit,
     .title = u"Undo",
     .key = u"Ctrl+Z",
     .perform = [](AppDelegate& app, const QAction&) { takeStep(app, true); },
     .enabled = [](const AppDelegate& app, QAction&) { return canTakeStep(app, true); },
     .currentTitle = [](const AppDelegate& app) { return stepTitle(app, QStringLiteral("Undo"), true); }},
    {.command = MenuCommand::redo,
     .menu = Menu::edit,
     .title = u"Redo",
     .key = u"Ctrl+Shift+Z",
     .perform = [](AppDelegate& app, const QAction&) { takeStep(app, false); },
     .enabled = [](const AppDelegate& app, QAction&) { return canTakeStep(app, false); },
     .currentTitle = [](const AppDelegate& app) { return stepTitle(app, QStringLiteral("Redo"), false); }},
    {.command = MenuCommand::cut,
     .menu = Menu::edit,
     .title = u"Cut",
     .key = u"Ctrl+X",
     .perform =
         [](AppDelegate&, const QAction&) {
             // Asked again when the command runs, because the enabled state dates from the last
             // validation and the selection may have changed since.
             if (const std::optional<FocusedText> text = focusedText(); text && text->canCut)
                 QMetaObject::invokeMethod(text->widget, "cut");
         },
     .enabled =
         [](const AppDelegate&, QAction&) {
             const std::optional<FocusedText> text = focusedText();
             return text && text->canCut;
         }},
    {.command = MenuCommand::copy,
     .menu = Menu::edit,
     .title = u"Copy",
     .key = u"Ctrl+C",
     .perform = [](AppDelegate&, const QAction&) { sendToFocus("copy"); }},
    {.command = MenuCommand::paste,
     .menu = Menu::edit,
     .title = u"Paste",
     .key = u"Ctrl+V",
     .perform =
         [](AppDelegate& app, const QAction&) {
             // Reached past this point only when the focused widget has no paste slot or nothing
             // has focus, for example with the focus on a plain button.
             if (sendToFocus("paste"))
                 return;
             if (Workspace* workspace = app.currentModel())
                 workspace->allowEditing();
         }},
    {.command = MenuCommand::selectAll,
     .menu = Menu::edit,
     .title = u"Select All",
     .key = u"Ctrl+A",
     .perform = [](AppDelegate&, const QAction&) { sendToFocus("selectAll"); }},
    {.command = MenuCommand::findInTable,
     .menu = Menu::edit,
     .title = u"Find in Current Table",
     .key = u"Ctrl+F",
     .target = Target::delegate,
     .separatorBefore = true,
     .perform = [](AppDelegate& app, const QAction&) { app.findInTable(); },
     .enabled =
         [](const AppDelegate& app, QAction&) {
             Workspace* workspace = app.currentModel();
             return workspace && workspace->schema();
         }},

    // View
    {.command = MenuCommand::toggleMemoryUsage,
     .menu = Menu::view,
     .title = u"Show Memory Usage",
     .target = Target::delegate,
     .checkable = true,
     .perform = [](AppDelegate& app, const QAction&) { app.toggleMemoryUsage(); },
     .enabled =
         [](const AppDelegate& app, QAction& item) {
             // The rule also brings the check mark in line with the delegate's setting. setChecked
             // does not emit triggered, so this does not run the command and toggle the setting
             // again.
             item.setChecked(app.memoryUsageEnabled());
             return true;
         }},

    // Tools
    {.command = MenuCommand::commandPalette,
     .menu = Menu::tools,
     .title = u"Command Palette\u2026",
     .key = u"Ctrl+Shift+P",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.showPluginCommands(); },
     .enabled =
         [](const AppDelegate& app, QAction&) {
             Workspace* workspace = app.currentModel();
             return workspace && workspace->url();
         }},
    {.command = MenuCommand::databaseActions,
     .menu = Menu::tools,
     .title = u"Database Actions\u2026",
     .target = Target::delegate,
     .perform = [](AppDelegate& app, const QAction&) { app.showDatabaseActions(); },
     .enabled =
         [](const AppDelegate& app, QAction&) {
             Workspace* workspace = app.currentModel();
             // Needs an open session, and is held back while the live database asks to be
             // reopened.
             return workspace && workspace->session() && !workspace->liveDatabase().requiresReopen();
         }},

    // Window
    {.command = MenuCommand::minimize,
     .menu = Menu::window,
     .title = u"Minimize",
     .key = u"Ctrl+M",
     .perform = [](AppDelegate& app, const QAction&) { app.minimize(); }},
    {.command = MenuCommand::zoom,
     .menu = Menu::window,
     .title = u"Zoom",
     .perform = [](AppDelegate& app, const QAction&) { app.zoom(); }},
    {.command = MenuCommand::moveTabToNewWindow,
     .menu = Menu::window,
     .title = u"Move Tab to New Window",
     .separatorBefore = true,
     .perform = [](AppDelegate& app, const QAction&) { app.moveTabToNewWindow(); }},
    {.command = MenuCommand::mergeAllWindows,
     .menu = Menu::window,
     .title = u"Merge All Windows",
     .perform = [](AppDelegate& app, const QAction&) { app.mergeAllWindows(); }},
    {.command = MenuCommand::selectNextTab,
     .menu = Menu::window,
     .title = u"Show Next Tab",
     .key = u"Ctrl+}",
     .perform = [](AppDelegate& app, const QAction&) { app.selectNextTab(); }},
    {.command = MenuCommand::selectPreviousTab,
     .menu = Menu::window,
     .title = u"Show Previous Tab",
     .key = u"Ctrl+{",
     .perform = [](AppDelegate& app, const QAction&) { app.selectPreviousTab(); }},
};

// Relies on the enumerators having no explicit values, so that they count up from 0 and serve as
// positions in the table.
constexpr std::size_t index(MenuCommand command) { return static_cast<std::size_t>(command); }

constexpr bool everyCommandInOrder() {
    // Names the last enumerator: 27 rows match a selectPreviousTab of 26. A command added after it
    // has to take its place here.
    if (std::size(commandRows) != index(MenuCommand::selectPreviousTab) + 1)
        return false;
    for (std::size_t position = 0; position < std::size(commandRows); ++position) {
        // A row out of place would make rowOf return another command's row, so an item would get
        // the wrong title and run the wrong function.
        if (index(commandRows[position].command) != position || !commandRows[position].perform)
            return false;
    }
    return true;
}
// Turns a missing, misplaced or function-less row into a build error, which is what lets rowOf
// index and perform call without checks of their own.
static_assert(everyCommandInOrder(), "every MenuCommand has one row, in the order of the enum, with a function");

const CommandRow& rowOf(MenuCommand command) { return commandRows[index(command)]; }

// The menu has no parent, so the caller owns it; MainMenu keeps it in menus_ and deletes it in its
// destructor.
QMenu* newMenu(const QString& title) {
    auto* menu = new QMenu(title);
    // QMenu does not show the tool tips of its actions by default.
    menu->setToolTipsVisible(true);
    return menu;
}

} // namespace

// The delegate is kept by reference and must outlive this object. Its updater has to exist
// already, since both build() and validate() call it. build() comes first because the loop after
// it connects the menus it creates.
MainMenu::MainMenu(AppDelegate& delegate, QObject* parent) : QObject(parent), delegate_(delegate) {
    build();
    // Only the top-level menus are connected. Validation descends into submenus, so opening File
    // also prepares the Export items below it.
    for (QMenu* menu : std::as_const(menus_))
        connect(menu, &QMenu::aboutToShow, this, &MainMenu::validate);
    connect(&delegate_, &AppDelegate::validationNeeded, this, &MainMenu::validate);
    // The Edit items follow the focused control.
    connect(qApp, &QApplication::focusChanged, this, &MainMenu::validate);
    // Sets the initial states, so that shortcuts are enabled or disabled correctly before a menu
    // has been opened.
    validate();
}

// Submenus and items are children of the menu they were added to and are deleted with it, so
// openRecent_ and export_ need no delete of their own.
MainMenu::~MainMenu() {
    // The menus have no parent widget (they are shown in several menu bars).
    qDeleteAll(menus_);
}

// QMenuBar does not take ownership of a menu added this way, so the same QMenu objects can appear
// in several bars, and a state set on an item shows in all of them.
void MainMenu::install(QMenuBar* bar) const {
    for (QMenu* menu : menus_)
        bar->addMenu(menu);
}

std::optional<MenuCommand> MainMenu::command(const QAction* item) {
    const QVariant value = item->property(commandProperty);
    // Without this check an item that has no such property would convert to the enum's zero value
    // and pass for About.
    if (value.metaType() != QMetaType::fromType<MenuCommand>())
        return std::nullopt;
    return value.value<MenuCommand>();
}

// Connects the item but leaves its data empty; callers that need a path or an export choice set it
// on the returned item. A new item starts enabled until a validation says otherwise.
QAction* MainMenu::add(QMenu* menu, MenuCommand command, const std::optional<QString>& title) {
    const CommandRow& row = rowOf(command);
    auto* item = menu->addAction(title.value_or(row.title.toString()));
    item->setProperty(commandProperty, QVariant::fromValue(command));
    if (!row.key.isEmpty())
        item->setShortcut(QKeySequence(row.key.toString()));
    item->setCheckable(row.checkable);
    // Connected with this object as context, so the connection ends when either the item or the
    // menu model is destroyed.
    connect(item, &QAction::triggered, this, [this, item] { perform(item); });
    return item;
}

// Goes through the table once, starting a new menu whenever a row's menu differs from the previous
// one. Rows of the same menu must therefore stand together, or the bar would show that menu twice.
void MainMenu::build() {
    std::optional<Menu> current;
    for (const CommandRow& row : commandRows) {
        QMenu* menu = nullptr;
        // Leaves `current` unchanged, so the File rows that follow Clear Menu continue in the same
        // File menu. The row naming the submenu must come before this one, because openRecent_ is
        // null until then.
        if (row.menu == Menu::openRecent) {
            menu = openRecent_;
        } else {
            if (row.menu != current)
                menus_.append(newMenu(menuTitle(row.menu)));
            current = row.menu;
            menu = menus_.last();
        }
        if (row.separatorBefore)
            menu->addSeparator();
        if (row.command == MenuCommand::openRecent) {
            // The submenu; its entries are made each time it opens.
            openRecent_ = menu->addMenu(row.title.toString());
            connect(openRecent_, &QMenu::aboutToShow, this, &MainMenu::rebuildOpenRecent);
        } else if (row.command == MenuCommand::exportRows) {
            // A submenu of each format with an item of each scope.
            export_ = menu->addMenu(row.title.toString());
            // Creates one item for each pair of format and scope, all with the command exportRows;
            // the data set below tells them apart.
            for (const ExportFormatRow& format : exportFormats) {
                QMenu* formatMenu = export_->addMenu(format.title.toString());
                for (const ExportScopeRow& scope : exportScopes) {
                    QAction* item = add(formatMenu, row.command, scope.title.toString() + ellipsis);
                    item->setData(QVariant::fromValue(ExportItem{format.format, scope.scope}));
                }
            }
        } else {
            QAction* item = add(menu, row.command);
            // Runs right after About is added and before the Quit row, which puts the updater's
            // items between the two.
            if (row.command == MenuCommand::about)
                delegate_.appUpdater().addMenuItems(menu);
            // The role tells Qt that this is the quit item, which on macOS it moves to the
            // system's application menu.
            if (row.command == MenuCommand::quit)
                item->setMenuRole(QAction::QuitRole);
        }
    }
}

QList<QAction*> MainMenu::delegateItems() const {
    QList<QAction*> result;
    // A std::function, because a lambda has no name by which to call itself. The recursion reaches
    // items such as File, Export, a format, a scope.
    std::function<void(const QMenu*)> walk = [&](const QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->menu()) {
                // Separators and the updater's items carry no command and drop out here. Open
                // Recent entries do target the delegate but are left out by their menu, so
                // validation does not touch them.
                walk(action->menu());
            } else if (const std::optional<MenuCommand> found = command(action);
                       found && rowOf(*found).target == Target::delegate && menu != openRecent_) {
                result.append(action);
            }
        }
    };
    for (const QMenu* menu : menus_)
        walk(menu);
    return result;
}

QAction* MainMenu::item(const QString& title) const {
    // "CSV/Selected Rows…" names an export item by its format menu and scope.
    const qsizetype slash = title.indexOf(u'/');
    const QString parent = slash > 0 ? title.left(slash) : QString();
    const QString leaf = slash > 0 ? title.mid(slash + 1) : title;
    std::function<QAction*(const QMenu*)> walk = [&](const QMenu* menu) -> QAction* {
        for (QAction* action : menu->actions()) {
            if (action->menu()) {
                if (QAction* found = walk(action->menu()))
                    return found;
            } else if (action->text() == leaf && (parent.isEmpty() || menu->title() == parent)) {
                // Compares the text as shown now, so Undo is not found as "Undo" while it reads
                // "Undo Edit Cells"; the lookup by command does not depend on the title. A submenu
                // is searched but not returned itself.
                return action;
            }
        }
        return nullptr;
    };
    for (const QMenu* menu : menus_) {
        if (QAction* found = walk(menu))
            return found;
    }
    return nullptr;
}

// Returns a single item even where a command has several: for exportRows it is the first scope of
// the first format. Null when no item carries the command, as for openRecent while the submenu has
// no entries.
QAction* MainMenu::item(MenuCommand wanted) const {
    std::function<QAction*(const QMenu*)> walk = [&](const QMenu* menu) -> QAction* {
        for (QAction* action : menu->actions()) {
            if (action->menu()) {
                if (QAction* found = walk(action->menu()))
                    return found;
            } else if (command(action) == wanted) {
                return action;
            }
        }
        return nullptr;
    };
    for (const QMenu* menu : menus_) {
        if (QAction* found = walk(menu))
            return found;
    }
    return nullptr;
}

// Works in two passes. The first visits the items themselves, because a delegate command such as
// exportRows can have many, each with its own answer. The second goes by row and handles responder
// commands with a rule and items whose title changes, which are Undo, Redo and Cut.
void MainMenu::validate() const {
    for (QAction* item : delegateItems()) {
        // delegateItems returns only items that carry a command, so the optional holds a value
        // here.
        const CommandRow& row = rowOf(*command(item));
        item->setEnabled(row.enabled ? row.enabled(delegate_, *item) : true);
    }
    for (const CommandRow& row : commandRows) {
        // The delegate's items were validated above.
        const bool rule = row.target == Target::responder && row.enabled;
        if (!rule && !row.currentTitle)
            continue;
        QAction* found = item(row.command);
        if (!found)
            continue;
        if (rule)
            found->setEnabled(row.enabled(delegate_, *found));
        if (row.currentTitle)
            found->setText(row.currentTitle(delegate_));
    }
    // The updater's items are not in the table, so the updater sets their state itself.
    delegate_.appUpdater().validateMenuItems();
}

void MainMenu::rebuildOpenRecent() {
    // actions() returns a copy of the list, so removing entries inside the loop does not disturb
    // it. Each action leaves the menu at once but is deleted from the event loop, as it may still
    // be in use when the menu is rebuilt.
    for (QAction* action : openRecent_->actions()) {
        openRecent_->removeAction(action);
        action->deleteLater();
    }
    for (const QString& path : RecentDocuments::paths()) {
        // The title passes through withoutMnemonic because QAction reads an ampersand in its text
        // as the mark of a shortcut letter, and a file name may contain one.
        QAction* item = add(openRecent_, MenuCommand::openRecent, withoutMnemonic(QFileInfo(path).fileName()));
        // The full path is what gets opened. The title is only the file name, so two files of the
        // same name in different folders look alike but open correctly.
        item->setData(path);
        item->setToolTip(plainToolTip(path));
    }
    openRecent_->addSeparator();
    // Clear Menu was removed with the other entries above, so it is added again on each rebuild,
    // after the paths.
    add(openRecent_, MenuCommand::clearRecentDocuments);
}

// The single entry point for triggered items: the command gives the row, and the row's function
// receives the item so that it can read its data.
void MainMenu::perform(QAction* item) {
    if (const std::optional<MenuCommand> found = command(item))
        rowOf(*found).perform(delegate_, *item);
}

} // namespace orvik
