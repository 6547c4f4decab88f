/*
 * Shows the workspace's tables and views in two sections, with a search field that hides rows that
 * do not match. The workspace owns the object list and the selection: its signals rebuild the rows
 * or move the highlight, and a row the user picks goes back through select. The following_ flag
 * separates the two directions, so that changes made by the code are not reported as choices. Rows
 * carry their name and kind as item data, which the selection and the context menu read instead of
 * the visible text.
 */
#include "Orvik/Window/Sidebar.h"

#include "Orvik/Kit/Icons.h"
#include "Orvik/Window/ObjectMenu.h"
#include "Orvik/Workspace/Workspace.h"
#include "Orvik/Kit/PluginText.h"

#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace orvik {

namespace {

// Section headers carry no value under this role, so an invalid variant tells a header from an
// object row.
constexpr int objectRole = Qt::UserRole;
constexpr int kindRole = Qt::UserRole + 1;

} // namespace

Sidebar::Sidebar(Workspace& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("sidebar"));
    setMinimumWidth(minimumSidebarWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 0);
    layout->setSpacing(6);

    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("findTable"));
    find_->setPlaceholderText(QStringLiteral("Find table"));
    find_->setClearButtonEnabled(true);
    find_->addAction(symbolIcon(Symbol::search), QLineEdit::LeadingPosition);
    layout->addWidget(find_);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("objectList"));
    list_->setAccessibleName(QStringLiteral("Tables and views"));
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setIndentation(0);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize(QSize(16, 16));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Sections stay open, since neither a click nor a double click may collapse them.
    list_->setItemsExpandable(false);
    list_->setExpandsOnDoubleClick(false);
    list_->setStyleSheet(QStringLiteral("QTreeWidget { background: transparent; }"
                                        "QTreeWidget::item { padding: 3px 4px; border-radius: 4px; }"
                                        "QTreeWidget::item:selected { background: palette(highlight);"
                                        " color: palette(highlighted-text); }"));
    layout->addWidget(list_, 1);

    QFont headerFont = list_->font();
    headerFont.setPointSizeF(headerFont.pointSizeF() - 1);
    headerFont.setBold(true);
    tables_ = new QTreeWidgetItem(list_, {QStringLiteral("Tables")});
    views_ = new QTreeWidgetItem(list_, {QStringLiteral("Views")});
    for (QTreeWidgetItem* header : {tables_, views_}) {
        // Leaving out the selectable flag keeps headers from being chosen like objects.
        header->setFlags(Qt::ItemIsEnabled);
        header->setFont(0, headerFont);
        // Expansion takes effect only for an item that is already in a tree, which the constructor
        // calls above ensure.
        header->setExpanded(true);
    }
    colourHeaders();

    connect(find_, &QLineEdit::textChanged, this, &Sidebar::applyFilter);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &Sidebar::choose);
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &Sidebar::showMenu);
    connect(&model_, &Workspace::objectsChanged, this, &Sidebar::rebuild);
    connect(&model_, &Workspace::selectedChanged, this, &Sidebar::showSelected);
    rebuild();
}

void Sidebar::paintEvent(QPaintEvent*) {
    // A shade darker than the window, whichever look is in effect.
    QPainter(this).fillRect(rect(), palette().color(QPalette::Window).darker(104));
}

void Sidebar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        colourHeaders();
}

void Sidebar::colourHeaders() {
    if (!tables_)
        return; // still being built
    // The brush is copied into the items, so it must be set again whenever the palette changes.
    for (QTreeWidgetItem* header : {tables_, views_})
        header->setForeground(0, palette().brush(QPalette::PlaceholderText));
}

QSize Sidebar::sizeHint() const { return QSize(preferredSidebarWidth, QWidget::sizeHint().height()); }

// Any kind other than "view" reads the Tables section. Names come in list order, without the rows
// hidden by the filter.
QStringList Sidebar::shownNames(const QString& kind) const {
    QTreeWidgetItem* section = kind == u"view" ? views_ : tables_;
    QStringList names;
    for (int i = 0; i < section->childCount(); ++i)
        if (!section->child(i)->isHidden())
            names.append(section->child(i)->text(0));
    return names;
}

void Sidebar::rebuild() {
    // Deleting the selected row changes the selection, which would otherwise reach choose in the
    // middle of the rebuild.
    following_ = true;
    qDeleteAll(tables_->takeChildren());
    qDeleteAll(views_->takeChildren());
    // On the selection colour the symbols take the highlighted text colour, like the name beside them.
    const QIcon tableIcon = symbolIcon(Symbol::table);
    const QIcon viewIcon = symbolIcon(Symbol::view);
    for (const DatabaseObject& object : model_.objects()) {
        const bool table = object.kind == u"table";
        const bool view = object.kind == u"view";
        // Objects of other kinds get no row.
        if (!table && !view)
            continue;
        auto* item = new QTreeWidgetItem(table ? tables_ : views_, {object.name});
        item->setIcon(0, table ? tableIcon : viewIcon);
        item->setData(0, objectRole, object.name);
        item->setData(0, kindRole, object.kind);
        item->setToolTip(0, plainToolTip(object.name));
    }
    // The flag is a plain bool that showSelected sets and clears itself, so it does not nest.
    following_ = false;
    // New rows start visible and unselected, so the filter and the selection must both be applied
    // again after each rebuild.
    applyFilter();
    showSelected();
}

void Sidebar::applyFilter() {
    // Case-insensitive in the user's language, as people spell their table names.
    const QLocale locale;
    // Both sides are lowered with the same locale. Typing "ORD" keeps "Orders" and hides "users";
    // an empty field shows every row.
    const QString needle = locale.toLower(find_->text());
    for (QTreeWidgetItem* section : {tables_, views_})
        for (int i = 0; i < section->childCount(); ++i) {
            QTreeWidgetItem* item = section->child(i);
            item->setHidden(!needle.isEmpty() && !locale.toLower(item->text(0)).contains(needle));
        }
}

void Sidebar::showSelected() {
    // Moving the highlight emits itemSelectionChanged, and without the flag choose would send the
    // name back to the workspace.
    following_ = true;
    QTreeWidgetItem* match = nullptr;
    // Tables are searched before views and the first equal name wins. The hidden state is not
    // looked at, so a row that is filtered out can still be the current one.
    if (const std::optional<QString>& selected = model_.selected())
        for (QTreeWidgetItem* section : {tables_, views_})
            for (int i = 0; i < section->childCount() && !match; ++i)
                if (section->child(i)->data(0, objectRole).toString() == *selected)
                    match = section->child(i);
    // A selected name without a row clears the highlight instead of leaving it on the previous
    // object.
    if (match)
        list_->setCurrentItem(match);
    else
        list_->clearSelection();
    following_ = false;
}

void Sidebar::choose() {
    if (following_)
        return;
    const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
    // An emptied selection is not passed on, so the workspace keeps its current object.
    if (chosen.isEmpty())
        return;
    const QVariant name = chosen.first()->data(0, objectRole);
    if (name.isValid())
        model_.select(name.toString());
}

void Sidebar::showMenu(const QPoint& position) {
    QTreeWidgetItem* item = list_->itemAt(position);
    // Empty space and section headers open no menu.
    if (!item || !item->data(0, objectRole).isValid())
        return;
    const QString name = item->data(0, objectRole).toString();
    const QString kind = item->data(0, kindRole).toString();
    // Start with name and kind alone, then take the workspace's full entry if it is still listed.
    // Both must match.
    DatabaseObject object{name, kind, {}};
    for (const DatabaseObject& listed : model_.objects())
        if (listed.name == name && listed.kind == kind)
            object = listed;
    // The menu gets its own copy of the object and the tree item is not used from here on, so a
    // rebuild while the menu is open does not affect it. The sidebar is the parent because it
    // outlives the menu and can own the prompts that follow.
    SidebarObjectMenu menu(model_, object, this);
    menu.exec(list_->viewport()->mapToGlobal(position));
}

} // namespace orvik
