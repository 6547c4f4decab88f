/*
 * Opens a folder and falls back to a message box when nothing accepts it.
 */
#include "Orvik/Kit/FileManager.h"

#include "Orvik/Kit/PluginText.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>

namespace orvik {

QMessageBox* showFolderInFileManager(QWidget* parent, const QString& folder, const OpenURL& open) {
    const QUrl url = QUrl::fromLocalFile(folder);
    if (open ? open(url) : QDesktopServices::openUrl(url))
        return nullptr;
    // The path is the file system's: shown as plain text, never as markup.
    QMessageBox* box = plainMessageBox(parent, QMessageBox::Information, noFileManagerText, folder);
    box->setWindowTitle(QStringLiteral("Orvik"));
    box->setWindowModality(Qt::WindowModal);
    // Qt's internal name for the informative text's label; if it is not found, the message still
    // opens.
    if (auto* path = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Returns at once, unlike `exec()`, so the caller receives the box while it is showing.
    box->open();
    return box;
}

} // namespace orvik
