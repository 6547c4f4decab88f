/*
 * Puts text on the clipboard, at once or after a permission answer arrives.
 */
#include "Orvik/Kit/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace orvik {

void copyPlainText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

GuiTask copyWhenAllowed(CancellationToken token, QObject* context, QFuture<bool> allowed, QString text,
                        std::function<bool()> stillCurrent) {
    Q_UNUSED(token);
    bool answer = false;
    try {
        answer = co_await on(context, std::move(allowed));
    } catch (...) {
        co_return;
    }
    // `stillCurrent` is asked after the wait, as things may have changed meanwhile, and only when
    // the answer was true.
    if (answer && stillCurrent())
        copyPlainText(text);
}

} // namespace orvik
