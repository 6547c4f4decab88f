#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QMessageBox;
class QWidget;

namespace orvik {

// Asks the desktop to open a URL; true when something took it (QDesktopServices::openUrl).
using OpenURL = std::function<bool(const QUrl&)>;

// The sentence shown when no program opens a folder.
inline const QString noFileManagerText = QStringLiteral("No file manager is set up to open folders.");

// Opens `folder` in the desktop's file manager through `open` (QDesktopServices::openUrl when it is
// empty). When nothing takes it, a window-modal message over `parent` says `noFileManagerText`
// with the folder's path under it, selectable so it can be copied, and is returned; otherwise
// nullptr. The message deletes itself when it closes.
QMessageBox* showFolderInFileManager(QWidget* parent, const QString& folder, const OpenURL& open = {});

} // namespace orvik
