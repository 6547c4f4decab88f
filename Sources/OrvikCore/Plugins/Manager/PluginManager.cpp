#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QFuture>

#include <exception>

namespace orvik {

QFuture<QList<InstalledPreviewer>> PluginManager::cellPreviewers() {
    return readyFuture(QList<InstalledPreviewer>());
}

QFuture<PluginOutput> PluginManager::preview(const QString&, const QString&, const PluginPreviewInput&,
                                             CancellationToken) {
    return QtFuture::makeExceptionalFuture<PluginOutput>(
        std::make_exception_ptr(DatabaseError(QStringLiteral("This previewer is unavailable or disabled."), 1)));
}

QFuture<bool> PluginManager::mayCopy(const QString&) {
    return readyFuture(false);
}

} // namespace orvik
