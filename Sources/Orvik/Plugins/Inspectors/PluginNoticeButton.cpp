/*
 * A push button that carries a notice: its title is the label, and a click opens title and message
 * in a message box. Both texts are kept as given and prepared for display at each use, so a later
 * setNotice() affects the next alert and not one already open.
 */
#include "Orvik/Plugins/Inspectors/PluginNoticeButton.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QMessageBox>
#include <QSizePolicy>

namespace orvik {

PluginNoticeButton::PluginNoticeButton(const QString& title, const QString& message, QWidget* parent)
    : QPushButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, sizePolicy().verticalPolicy());
    setNotice(title, message);
    connect(this, &QPushButton::clicked, this, [this] { showNotice(); });
}

void PluginNoticeButton::setNotice(const QString& title, const QString& message) {
    title_ = title;
    setPlainButtonText(this, isolatedPluginText(title));
    setAccessibleName(title);
    message_ = message;
}

bool PluginNoticeButton::showNotice() {
    QWidget* host = window();
    // A button without a parent is its own window(), so there would be nothing for the alert to
    // belong to.
    if (host == this || !host->isVisible() || hasVisibleWindowModalDialog(this))
        return false;
    QMessageBox* alert =
        plainMessageBox(host, QMessageBox::Information, isolatedPluginLines(title_), isolatedPluginLines(message_));
    alert->setWindowModality(Qt::WindowModal);
    // open() returns at once, so true means that the alert was put up, not that it was dismissed.
    alert->open();
    return true;
}

} // namespace orvik
