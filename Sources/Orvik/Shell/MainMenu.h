#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QAction;
class QMenu;
class QMenuBar;

namespace orvik {

class AppDelegate;

// Every command of the menu bar, in menu order. The table in MainMenu.cpp binds each to its menu,
// title, key sequence, the function that performs it and, where one applies, its enablement rule.
enum class MenuCommand {
    // Orvik
    about,
    quit,
    // File
    newDatabase,
    open,
    openRecent,
    clearRecentDocuments,
    openInNewTab,
    closeTab,
    newTable,
    importCSV,
    exportRows,
    // Edit
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    findInTable,
    // View
    toggleMemoryUsage,
    // Tools
    commandPalette,
    databaseActions,
    // Window
    minimize,
    zoom,
    moveTabToNewWindow,
    mergeAllWindows,
    selectNextTab,
    selectPreviousTab,
};

// The application's one menu model: built once, shown in every frame's menu bar. Items that
// target the delegate are validated each time a menu is about to show and whenever the delegate
// reports a change. The other items act on the focused widget, the key window or the
// application, as a responder chain would, and are always enabled.
class MainMenu : public QObject {
    Q_OBJECT
public:
    explicit MainMenu(AppDelegate& delegate, QObject* parent = nullptr);
    ~MainMenu() override;

    // Shows the menus in a frame's menu bar.
    void install(QMenuBar* bar) const;

    const QList<QMenu*>& menus() const { return menus_; }
    QMenu* applicationMenu() const { return menus_.value(0); }
    QMenu* openRecentMenu() const { return openRecent_; }
    QMenu* exportMenu() const { return export_; }
    QMenu* windowMenu() const { return menus_.value(5); }

    // Every item that targets the delegate, in menu order (the Open Recent entries excluded).
    QList<QAction*> delegateItems() const;
    // The first item with this title anywhere in the menus (searched depth first); the Export
    // items are found by "CSV/Selected Rows…".
    QAction* item(const QString& title) const;
    // The first item of this command anywhere in the menus (searched depth first).
    QAction* item(MenuCommand command) const;

    // Recomputes the enabled and checked states of every delegate item.
    void validate() const;
    // Rebuilds the Open Recent submenu from the recent-documents list.
    void rebuildOpenRecent();

    // The command of an item of these menus; none for other items (the updater's, submenus).
    static std::optional<MenuCommand> command(const QAction* item);

private:
    // Adds the item of a command; `title` replaces the command's own title where the item is
    // named by what it acts on (a recent file, an export scope).
    QAction* add(QMenu* menu, MenuCommand command, const std::optional<QString>& title = std::nullopt);
    // Lays out the menus from the command table.
    void build();
    void perform(QAction* item);

    AppDelegate& delegate_;
    QList<QMenu*> menus_;
    QMenu* openRecent_ = nullptr;
    QMenu* export_ = nullptr;
};

} // namespace orvik
