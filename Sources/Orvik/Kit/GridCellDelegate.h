#pragma once

#include <QStyledItemDelegate>

namespace orvik {

// The cell delegate of both grids. Paints a cell as the style does, then outlines it when it is a
// selected cell of its SpreadsheetTable (selected row crossed with a selected column), so a block
// of selected cells shows as a block of outlined cells. Its editor is a frameless line edit:
// Return/Enter commits, Tab/Shift+Tab commit and ask the table to move on, Escape cancels, and
// text left as it was when editing began is not written back.
//
// Model roles used: DisplayRole (text), EditRole (the editor's starting text), ForegroundRole,
// AccessibleTextRole and AccessibleDescriptionRole (passed on to the editor).
class GridCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit GridCellDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // The colour of the selected-cell outline for a cell painted with the given option.
    static QColor focusColor(const QStyleOptionViewItem& option);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

} // namespace orvik
