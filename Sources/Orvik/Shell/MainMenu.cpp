#include "Orvik/Shell/MainMenu.h"

#include "Orvik/Shell/AppDelegate.h"
#include "OrvikCore/Document/RecentDocuments.h"
#include "Orvik/Shell/Updater.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace orvik {

namespace {

const char* const actionProperty = "orvikAction";
const char* const delegateProperty = "orvikDelegateTarget";

// Every key equivalent of the menu; Command becomes Ctrl.
struct EditCommand {
    const char16_t* title;
    const char16_t* action;
    const char16_t* key;
};
constexpr EditCommand editCommands[] = {
    {u"Undo", u"undo:", u"Ctrl+Z"}, {u"Redo", u"redo:", u"Ctrl+Shift+Z"},   {u"Cut", u"cut:", u"Ctrl+X"},
    {u"Copy", u"copy:", u"Ctrl+C"}, {u"Paste", u"paste:", u"Ctrl+V"}, {u"Select All", u"selectAll:", u"Ctrl+A"},
};

const QString ellipsis = QStringLiteral("\u2026");

QStringList exportFormats() { return {QStringLiteral("CSV"), QStringLiteral("JSON"), QStringLiteral("SQL")}; }
QStringList exportScopes() {
    return {QStringLiteral("Entire Table"), QStringLiteral("Filtered Result"), QStringLiteral("Selected Rows")};
}

QMenu* newMenu(const QString& title) {
    auto* menu = new QMenu(title);
    menu->setToolTipsVisible(true);
    return menu;
}

} // namespace

MainMenu::MainMenu(AppDelegate& delegate, QObject* parent) : QObject(parent), delegate_(delegate) {
    buildApplicationMenu();
    buildFileMenu();
    buildEditMenu();
    buildViewMenu();
    buildToolsMenu();
    buildWindowMenu();
    for (QMenu* menu : std::as_const(menus_))
        connect(menu, &QMenu::aboutToShow, this, &MainMenu::validate);
    connect(&delegate_, &AppDelegate::validationNeeded, this, &MainMenu::validate);
    validate();
}

MainMenu::~MainMenu() {
    // The menus have no parent widget (they are shown in several menu bars).
    qDeleteAll(menus_);
}

void MainMenu::install(QMenuBar* bar) const {
    for (QMenu* menu : menus_)
        bar->addMenu(menu);
}

QString MainMenu::actionName(const QAction* item) { return item->property(actionProperty).toString(); }

QAction* MainMenu::add(QMenu* menu, const QString& title, const QString& action, const QString& key,
                       bool delegateTarget) {
    auto* item = menu->addAction(title);
    item->setProperty(actionProperty, action);
    item->setProperty(delegateProperty, delegateTarget);
    if (!key.isEmpty())
        item->setShortcut(QKeySequence(key));
    if (delegateTarget)
        connect(item, &QAction::triggered, this, [this, item] { delegate_.perform(item); });
    else
        connect(item, &QAction::triggered, this, [this, action] { respond(action); });
    return item;
}

void MainMenu::buildApplicationMenu() {
    QMenu* menu = newMenu(QStringLiteral("Orvik"));
    menus_.append(menu);
    add(menu, QStringLiteral("About Orvik"), QStringLiteral("orderFrontStandardAboutPanel:"), {}, false);
    delegate_.appUpdater().addMenuItems(menu);
    menu->addSeparator();
    QAction* quit = add(menu, QStringLiteral("Quit Orvik"), QStringLiteral("terminate:"), QStringLiteral("Ctrl+Q"), false);
    quit->setMenuRole(QAction::QuitRole);
}

void MainMenu::buildFileMenu() {
    QMenu* menu = newMenu(QStringLiteral("File"));
    menus_.append(menu);
    add(menu, QStringLiteral("New Database") + ellipsis, QStringLiteral("createAppDatabase"), QStringLiteral("Ctrl+N"),
        true);
    add(menu, QStringLiteral("Open") + ellipsis, QStringLiteral("openFile"), QStringLiteral("Ctrl+O"), true);
    openRecent_ = menu->addMenu(QStringLiteral("Open Recent"));
    connect(openRecent_, &QMenu::aboutToShow, this, &MainMenu::rebuildOpenRecent);
    add(openRecent_, QStringLiteral("Clear Menu"), QStringLiteral("clearRecentDocuments:"), {}, false);
    add(menu, QStringLiteral("Open Database in New Tab") + ellipsis, QStringLiteral("openFile"),
        QStringLiteral("Ctrl+T"), true);
    add(menu, QStringLiteral("Close Tab"), QStringLiteral("performClose:"), QStringLiteral("Ctrl+W"), false);
    add(menu, QStringLiteral("New Table") + ellipsis, QStringLiteral("createTable"), {}, true);
    add(menu, QStringLiteral("Import CSV") + ellipsis, QStringLiteral("importCSV"), {}, true);
    export_ = menu->addMenu(QStringLiteral("Export"));
    for (const QString& format : exportFormats()) {
        QMenu* formatMenu = export_->addMenu(format);
        for (const QString& scope : exportScopes()) {
            QAction* item = add(formatMenu, scope + ellipsis, QStringLiteral("exportRows:"), {}, true);
            item->setData(QStringList{format, scope});
        }
    }
}

void MainMenu::buildEditMenu() {
    QMenu* menu = newMenu(QStringLiteral("Edit"));
    menus_.append(menu);
    for (const EditCommand& command : editCommands) {
        add(menu, QString::fromUtf16(command.title), QString::fromUtf16(command.action),
            QString::fromUtf16(command.key), false);
    }
    menu->addSeparator();
    add(menu, QStringLiteral("Find in Current Table"), QStringLiteral("findInTable"), QStringLiteral("Ctrl+F"), true);
}

void MainMenu::buildViewMenu() {
    QMenu* menu = newMenu(QStringLiteral("View"));
    menus_.append(menu);
    QAction* memory = add(menu, QStringLiteral("Show Memory Usage"), QStringLiteral("toggleMemoryUsage"), {}, true);
    memory->setCheckable(true);
}

void MainMenu::buildToolsMenu() {
    QMenu* menu = newMenu(QStringLiteral("Tools"));
    menus_.append(menu);
    add(menu, QStringLiteral("Command Palette") + ellipsis, QStringLiteral("showPluginCommands"),
        QStringLiteral("Ctrl+Shift+P"), true);
    add(menu, QStringLiteral("Database Actions") + ellipsis, QStringLiteral("showDatabaseActions"), {}, true);
}

void MainMenu::buildWindowMenu() {
    QMenu* menu = newMenu(QStringLiteral("Window"));
    menus_.append(menu);
    add(menu, QStringLiteral("Minimize"), QStringLiteral("performMiniaturize:"), QStringLiteral("Ctrl+M"), false);
    add(menu, QStringLiteral("Zoom"), QStringLiteral("performZoom:"), {}, false);
    menu->addSeparator();
    add(menu, QStringLiteral("Move Tab to New Window"), QStringLiteral("moveTabToNewWindow:"), {}, false);
    add(menu, QStringLiteral("Merge All Windows"), QStringLiteral("mergeAllWindows:"), {}, false);
    add(menu, QStringLiteral("Show Next Tab"), QStringLiteral("selectNextTab:"), QStringLiteral("Ctrl+}"), false);
    add(menu, QStringLiteral("Show Previous Tab"), QStringLiteral("selectPreviousTab:"), QStringLiteral("Ctrl+{"),
        false);
}

QList<QAction*> MainMenu::delegateItems() const {
    QList<QAction*> result;
    std::function<void(const QMenu*)> walk = [&](const QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->menu())
                walk(action->menu());
            else if (action->property(delegateProperty).toBool() && menu != openRecent_)
                result.append(action);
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

void MainMenu::validate() const {
    for (QAction* item : delegateItems()) {
        const bool enabled = delegate_.validateMenuItem(item);
        item->setEnabled(enabled);
    }
    delegate_.appUpdater().validateMenuItems();
}

void MainMenu::rebuildOpenRecent() {
    for (QAction* action : openRecent_->actions()) {
        openRecent_->removeAction(action);
        action->deleteLater();
    }
    for (const QString& path : RecentDocuments::paths()) {
        QAction* item = add(openRecent_, QFileInfo(path).fileName(), QStringLiteral("openRecent:"), {}, true);
        item->setData(path);
        item->setToolTip(path);
    }
    openRecent_->addSeparator();
    add(openRecent_, QStringLiteral("Clear Menu"), QStringLiteral("clearRecentDocuments:"), {}, false);
}

void MainMenu::respond(const QString& action) {
    if (action == QStringLiteral("orderFrontStandardAboutPanel:")) {
        QMessageBox::about(QApplication::activeWindow(), QStringLiteral("About Orvik"),
                           QStringLiteral("<b>Orvik</b><p>Browse, query and carefully edit SQLite databases.</p>"));
    } else if (action == QStringLiteral("terminate:")) {
        if (delegate_.applicationShouldTerminate())
            QApplication::quit();
    } else if (action == QStringLiteral("clearRecentDocuments:")) {
        RecentDocuments::clear();
    } else {
        delegate_.performWithoutTarget(action);
    }
}

} // namespace orvik
