/*
 * Finds window-modal dialogs showing under a window, and runs a dialog as a sheet in a nested
 * event loop.
 */
#include "Orvik/Kit/WindowModalChildren.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

namespace orvik {

bool hasVisibleWindowModalDialog(const QWidget* widget) {
    if (!widget)
        return false;
    const QWidget* window = widget->window();
    const QList<QDialog*> dialogs = window->findChildren<QDialog*>();
    for (const QDialog* dialog : dialogs)
        if (dialog != window && dialog->isWindow() && dialog->isVisible()
            && dialog->windowModality() == Qt::WindowModal)
            return true;
    return false;
}

int execSheet(QDialog& dialog) {
    if (dialog.windowModality() != Qt::ApplicationModal)
        dialog.setWindowModality(Qt::WindowModal);
    // Clears the result of an earlier run, so a reused dialog cannot answer with it.
    dialog.setResult(0);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    const QPointer<QDialog> guard(&dialog);
    dialog.show();
    // A quit() sent before exec() has no effect, so waiting on a dialog that already finished
    // during show() would not end.
    if (dialog.isVisible())
        loop.exec(QEventLoop::DialogExec);
    return guard ? dialog.result() : 0;
}

} // namespace orvik
