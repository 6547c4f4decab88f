#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QMenuBar;

namespace orvik {

class AppDelegate;

// The application's one menu model: built once, shown in every frame's menu bar. Items that
// target the delegate carry their action name and are validated by it each time a menu is about
// to show and whenever the delegate reports a change. Items without a target act on the focused
// widget, as a responder chain would.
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

    // Recomputes the enabled and checked states of every delegate item.
    void validate() const;
    // Rebuilds the Open Recent submenu from the recent-documents list.
    void rebuildOpenRecent();

    // The name of an item's action ("openFile", "exportRows:"); empty for other items.
    static QString actionName(const QAction* item);

private:
    QAction* add(QMenu* menu, const QString& title, const QString& action, const QString& key, bool delegateTarget);
    void buildApplicationMenu();
    void buildFileMenu();
    void buildEditMenu();
    void buildViewMenu();
    void buildToolsMenu();
    void buildWindowMenu();
    void respond(const QString& action);

    AppDelegate& delegate_;
    QList<QMenu*> menus_;
    QMenu* openRecent_ = nullptr;
    QMenu* export_ = nullptr;
};

} // namespace orvik
