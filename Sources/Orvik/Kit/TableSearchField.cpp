/*
 * A fixed-size search line edit that reports user edits through edited(), takes text from its
 * owner through setBoundText(), and defers focus requests to the event loop.
 */
#include "Orvik/Kit/TableSearchField.h"

#include "Orvik/Kit/Icons.h"

#include <QPointer>
#include <QTimer>

namespace orvik {

TableSearchField::TableSearchField(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("tableSearch"));
    setPlaceholderText(QStringLiteral("Search current table"));
    setAccessibleName(QStringLiteral("Search current table"));
    setClearButtonEnabled(true);
    addAction(symbolIcon(Symbol::search), QLineEdit::LeadingPosition);
    setFixedSize(fieldWidth, fieldHeight);
    // Typing and the clear button report here; setText() from the model does not.
    connect(this, &QLineEdit::textEdited, this, &TableSearchField::edited);
}

void TableSearchField::setBoundText(const QString& value) {
    if (text() == value)
        return;
    setText(value);
}

void TableSearchField::requestFocus() {
    QPointer<TableSearchField> field(this);
    // The zero delay runs this after the current event, and the window's visibility is tested
    // then, not at the time of the request.
    QTimer::singleShot(0, this, [field] {
        if (field && field->window()->isVisible())
            field->setFocus(Qt::ShortcutFocusReason);
    });
}

} // namespace orvik
