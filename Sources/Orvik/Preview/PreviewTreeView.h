#pragma once

#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QList>
#include <QString>
#include <QTreeView>

namespace orvik {

class PreviewTreeItemModel;

// An outline of preview trees, one line per node: "label  ·  value". It only displays: the nodes
// are never changed, and it has no editing or menu of its own. Showing a tree equal to the one
// shown keeps the outline as the user left it; any other tree is rebuilt with only the roots
// expanded.
class PreviewTreeView : public QTreeView {
    Q_OBJECT
public:
    static constexpr int outlineColumnWidth = 600;
    static constexpr int outlineRowHeight = 24;

    explicit PreviewTreeView(QWidget* parent = nullptr);
    ~PreviewTreeView() override;

    // The roots to show.
    void setNodes(const QList<PreviewTreeNode>& nodes);
    // The roots last shown (empty at first).
    const QList<PreviewTreeNode>& nodes() const;

    // The text of a node's line.
    static QString lineText(const PreviewTreeNode& node);

private:
    PreviewTreeItemModel* items_;
};

} // namespace orvik
