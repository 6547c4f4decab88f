/*
 * A button that carries a notice and shows it in a message box over its window. The box is filled
 * from the current title and message when it opens, so a later setNotice does not alter one
 * already on screen.
 */
#include "Orvik/Plugins/PluginNoticeButton.h"

#include "Orvik/Kit/WindowModalChildren.h"

#include <QLabel>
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
    setText(title);
    setAccessibleName(title);
    message_ = message;
}

// Returns false and shows nothing when the button is itself the top-level window, its window is
// hidden, or a window-modal dialog is already visible.
bool PluginNoticeButton::showNotice() {
    QWidget* host = window();
    if (host == this || !host->isVisible() || hasVisibleWindowModalDialog(this))
        return false;
    auto* alert = new QMessageBox(host);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setTextFormat(Qt::PlainText);
    alert->setIcon(QMessageBox::Information);
    alert->setText(text());
    // Qt creates the informative label when this text is set, so the lookup below has to come
    // after it.
    alert->setInformativeText(message_);
    // The plugin's words are shown as they are, never read as markup.
    if (auto* body = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        body->setTextFormat(Qt::PlainText);
    alert->setStandardButtons(QMessageBox::Ok);
    alert->open();
    return true;
}

} // namespace orvik
