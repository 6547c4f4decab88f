#include "Orvik/Kit/GridCellDelegate.h"

#include "Orvik/Kit/SpreadsheetTable.h"
#include "OrvikCore/Database/SQLiteValue.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

namespace orvik {

namespace {

// The text the editor started with; ending an edit without changing it writes nothing.
constexpr const char* originalTextProperty = "orvikOriginalText";

} // namespace

GridCellDelegate::GridCellDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QString GridCellDelegate::cellText(const SQLiteValue& value) {
    if (value.kind() == SQLiteValue::Kind::Blob)
        return SQLiteValue::largeBlob(value.byteCount()).display();
    return value.display();
}

bool GridCellDelegate::standsIn(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
    case SQLiteValue::Kind::Blob:
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        return true;
    case SQLiteValue::Kind::Integer:
    case SQLiteValue::Kind::Real:
    case SQLiteValue::Kind::Text:
        break;
    }
    return false;
}

void GridCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Taken from the palette the cell is painted with, so it follows the look in effect.
    if (index.data(standInRole).toBool())
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            option->palette.setColor(group, QPalette::Text, option->palette.color(group, QPalette::PlaceholderText));
}

QColor GridCellDelegate::focusColor(const QStyleOptionViewItem& option) {
    const QPalette::ColorGroup group = !option.state.testFlag(QStyle::State_Enabled) ? QPalette::Disabled
                                       : option.state.testFlag(QStyle::State_Active) ? QPalette::Active
                                                                                      : QPalette::Inactive;
    // A selected cell always lies in a selected (highlighted) row: outline it in the colour of
    // highlighted text, which the style keeps readable on that background.
    if (option.state.testFlag(QStyle::State_Selected))
        return option.palette.color(group, QPalette::HighlightedText);
    return option.palette.color(group, QPalette::Highlight);
}

void GridCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // The outline below is the focus indicator; the style's own focus frame would mark only the
    // current index.
    QStyleOptionViewItem plain(option);
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);

    const auto* table = qobject_cast<const SpreadsheetTable*>(option.widget);
    if (!table || !table->isCellSelected(index.row(), table->columnPosition(index.column())))
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(focusColor(option), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    painter->restore();
}

QWidget* GridCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                        const QModelIndex& index) const {
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    editor->setAccessibleName(index.data(Qt::AccessibleTextRole).toString());
    editor->setAccessibleDescription(index.data(Qt::AccessibleDescriptionRole).toString());
    return editor;
}

void GridCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line) {
        QStyledItemDelegate::setEditorData(editor, index);
        return;
    }
    // The view calls this again whenever the model reports a change of the cell (the owner may
    // reload visible rows while an edit is open); the text being typed must survive that.
    if (line->property(originalTextProperty).isValid())
        return;
    const QString text = index.data(Qt::EditRole).toString();
    line->setText(text);
    line->setProperty(originalTextProperty, text);
    line->selectAll();
}

void GridCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    const QVariant original = line->property(originalTextProperty);
    if (original.isValid() && original.toString() == line->text())
        return;
    model->setData(index, line->text(), Qt::EditRole);
}

void GridCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex&) const {
    // Inside the outline, so the selected cell keeps its mark while it is edited.
    editor->setGeometry(option.rect.adjusted(2, 2, -2, -2));
}

bool GridCellDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* editor = qobject_cast<QWidget*>(object);
    if (editor && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Commit now and stay on the cell (the default commits later, from the event loop,
            // and lets the key reach the table, which would start another edit).
            Q_EMIT commitData(editor);
            Q_EMIT closeEditor(editor, SubmitModelCache);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            if (!plain)
                break;
            Q_EMIT commitData(editor);
            Q_EMIT closeEditor(editor, key->key() == Qt::Key_Backtab || key->modifiers().testFlag(Qt::ShiftModifier)
                                           ? EditPreviousItem
                                           : EditNextItem);
            return true;
        default:
            break;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

} // namespace orvik
