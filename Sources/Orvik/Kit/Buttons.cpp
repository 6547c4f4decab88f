/*
 * Creates buttons owned by the given parent, with the defaults that sheets need.
 */
#include "Orvik/Kit/Buttons.h"

#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace orvik {

QPushButton* pushButton(const QString& text, QWidget* parent, const QString& name) {
    auto* button = new QPushButton(text, parent);
    if (!name.isEmpty())
        button->setObjectName(name);
    // Qt turns this on by itself for push buttons inside a dialog.
    button->setAutoDefault(false);
    return button;
}

QToolButton* menuButton(const QString& title, QWidget* parent, const QString& name) {
    auto* button = new QToolButton(parent);
    if (!name.isEmpty())
        button->setObjectName(name);
    button->setText(title);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // `setMenu` takes no ownership, so the button is made the menu's parent.
    button->setMenu(new QMenu(button));
    return button;
}

} // namespace orvik
