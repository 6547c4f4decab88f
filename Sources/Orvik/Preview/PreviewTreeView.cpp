/*
 * Shows nested label-and-value nodes as a foldable outline with a single column. The item model
 * keeps a copy of the node list and wraps every node in an item that holds its finished text, its
 * parent and its row. Indexes carry raw pointers to these items, so the view's requests are
 * answered without a search. A new list goes from the view to the model, which resets itself only
 * when the list differs; the view then sets the column width and expands the roots.
 */
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QSize>

#include <memory>
#include <vector>

namespace orvik {

// The outline's items: one per node, built eagerly for the whole tree when it is shown, so that
// an index refers to the same item until the next change of the nodes.
class PreviewTreeItemModel : public QAbstractItemModel {
public:
    struct Item {
        QString line;
        // Null for a root. It doesn't own: the parent owns this item through `children`, so it
        // outlives it.
        Item* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Item>> children;
    };

    explicit PreviewTreeItemModel(QObject* parent) : QAbstractItemModel(parent) {}

    const QList<PreviewTreeNode>& value() const { return value_; }

    // False when `nodes` equals what is shown: nothing changes then.
    bool show(const QList<PreviewTreeNode>& nodes) {
        if (nodes == value_)
            return false;
        // Indexes hold raw pointers into `roots_`, so the old items may be freed only between the
        // begin and end of a reset, which tells views to drop the indexes they keep.
        beginResetModel();
        value_ = nodes;
        roots_.clear();
        roots_.reserve(std::size_t(nodes.size()));
        for (qsizetype index = 0; index < nodes.size(); ++index)
            roots_.push_back(wrap(nodes.at(index), nullptr, int(index)));
        endResetModel();
        return true;
    }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override {
        if (column != 0 || row < 0)
            return {};
        const std::vector<std::unique_ptr<Item>>& list = childrenOf(parent);
        // Negative rows were turned away above, so the cast cannot wrap. With three siblings, rows
        // 0 to 2 pass and row 3 gives an invalid index.
        if (std::size_t(row) >= list.size())
            return {};
        return createIndex(row, 0, list[std::size_t(row)].get());
    }

    QModelIndex parent(const QModelIndex& child) const override {
        const Item* item = itemAt(child);
        if (!item || !item->parent)
            return {};
        // The row is the parent's place among its own siblings, not the child's: for the second
        // child of the third root this gives row 2.
        return createIndex(item->parent->row, 0, item->parent);
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        if (parent.isValid() && parent.column() != 0)
            return 0;
        return int(childrenOf(parent).size());
    }

    int columnCount(const QModelIndex& = {}) const override { return 1; }

    bool hasChildren(const QModelIndex& parent = {}) const override { return rowCount(parent) > 0; }

    QVariant data(const QModelIndex& index, int role) const override {
        const Item* item = itemAt(index);
        if (!item)
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return item->line;
        case Qt::ToolTipRole:
            // The line quotes the cell's value.
            return plainToolTip(item->line);
        case Qt::SizeHintRole:
            // Only the height counts here, as the view sets the column's width itself. Every row
            // gives the same height, which the view's uniform row heights rely on.
            return QSize(0, PreviewTreeView::outlineRowHeight);
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return QStringLiteral("Key and value");
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid())
            return Qt::NoItemFlags;
        // Enabled but not selectable: a line can be the current one for the keyboard without being
        // selected.
        Qt::ItemFlags result = Qt::ItemIsEnabled;
        if (!hasChildren(index))
            result |= Qt::ItemNeverHasChildren;
        return result;
    }

private:
    // Recurses once per nesting level. A node without a child list and one with an empty list both
    // become leaves.
    static std::unique_ptr<Item> wrap(const PreviewTreeNode& node, Item* parent, int row) {
        auto item = std::make_unique<Item>();
        item->line = PreviewTreeView::lineText(node);
        item->parent = parent;
        item->row = row;
        if (node.children) {
            item->children.reserve(std::size_t(node.children->size()));
            for (qsizetype index = 0; index < node.children->size(); ++index)
                item->children.push_back(wrap(node.children->at(index), item.get(), int(index)));
        }
        return item;
    }

    // The model is compared before the cast, because another model's internal pointer need not be
    // an `Item`.
    Item* itemAt(const QModelIndex& index) const {
        if (!index.isValid() || index.model() != this)
            return nullptr;
        return static_cast<Item*>(index.internalPointer());
    }

    // An index without an item stands for the invisible root, so `rowCount()` without a parent
    // counts the roots.
    const std::vector<std::unique_ptr<Item>>& childrenOf(const QModelIndex& parent) const {
        if (const Item* item = itemAt(parent))
            return item->children;
        return roots_;
    }

    QList<PreviewTreeNode> value_;
    std::vector<std::unique_ptr<Item>> roots_;
};

// `setModel` takes no ownership; the model is freed as a child object of the view.
PreviewTreeView::PreviewTreeView(QWidget* parent) : QTreeView(parent), items_(new PreviewTreeItemModel(this)) {
    setObjectName(QStringLiteral("previewTree"));
    setModel(items_);
    header()->setVisible(true);
    // A stretched last section would fill the view, and this sole column would lose its set width.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::Interactive);
    setColumnWidth(0, outlineColumnWidth);
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    // It only displays: the arrow keys move through the lines and fold them, nothing is selected.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::NoContextMenu);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAccessibleName(QStringLiteral("Expandable data tree"));
    setAccessibleDescription(QStringLiteral("Use Left and Right Arrow to collapse and expand selected nodes."));
}

PreviewTreeView::~PreviewTreeView() = default;

const QList<PreviewTreeNode>& PreviewTreeView::nodes() const { return items_->value(); }

QString PreviewTreeView::lineText(const PreviewTreeNode& node) {
    // The label and the value are a stored value's keys and text, or a plugin's: neither may turn
    // the other around.
    return isolatedName(node.label) + QStringLiteral("  \u00b7  ") + isolatedName(node.value);
}

void PreviewTreeView::setNodes(const QList<PreviewTreeNode>& nodes) {
    if (!items_->show(nodes))
        return;
    // A reset may hand the column its default width again.
    setColumnWidth(0, outlineColumnWidth);
    // A new tree shows its roots' direct children; everything further down starts collapsed.
    for (int row = 0; row < items_->rowCount(); ++row)
        expand(items_->index(row, 0));
}

} // namespace orvik
