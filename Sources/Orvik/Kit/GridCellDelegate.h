#pragma once

#include <QStyledItemDelegate>

namespace orvik {

class SQLiteValue;

// The cell delegate of both grids. Paints a cell as the style does, then outlines it when it is a
// selected cell of its SpreadsheetTable (selected row crossed with a selected column), so a block
// of selected cells shows as a block of outlined cells. Its editor is a frameless line edit:
// Return/Enter commits, Tab/Shift+Tab commit and ask the table to move on, Escape cancels, and
// text left as it was when editing began is not written back.
//
// Every grid shows a value by the same rule: the text `cellText` gives, drawn in the palette's
// placeholder colour when it stands in for the value (`standsIn`), so SQL NULL never reads as the
// text 'NULL' and a blob's size never as text.
//
// Model roles used: DisplayRole (text), EditRole (the editor's starting text), ForegroundRole,
// standInRole, AccessibleTextRole and AccessibleDescriptionRole (passed on to the editor).
class GridCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // True for a cell whose text stands in for its value.
    static constexpr int standInRole = Qt::UserRole + 0x5347;

    explicit GridCellDelegate(QObject* parent = nullptr);

    // The text of a cell holding `value`: its display text, a blob by its size as the byte-count
    // formatter writes it whether it was loaded or not.
    static QString cellText(const SQLiteValue& value);
    // Whether that text stands in for the value: SQL NULL, a blob, a value too large to load.
    static bool standsIn(const SQLiteValue& value);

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
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool eventFilter(QObject* object, QEvent* event) override;
};

} // namespace orvik
