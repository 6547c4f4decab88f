#include "Orvik/Kit/WindowModalChildren.h"

#include <QDialog>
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

} // namespace orvik
