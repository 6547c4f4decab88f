/*
 * Answers the three calls with futures that are already finished: an empty previewer list, a
 * DatabaseError of code 1 for a preview, and false for copying.
 */
#include "OrvikCore/Plugins/PluginManager.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <QPromise>
#include <QFuture>

#include <exception>

namespace orvik {

namespace {
template <typename T>
QFuture<T> ready(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    // Finished before the promise is destroyed, since destroying an unfinished QPromise cancels
    // its future.
    promise.finish();
    return promise.future();
}
} // namespace

QFuture<QList<InstalledPreviewer>> PluginManager::cellPreviewers() {
    return ready(QList<InstalledPreviewer>());
}

QFuture<PluginOutput> PluginManager::preview(const QString&, const QString&, const PluginPreviewInput&,
                                             CancellationToken) {
    return QtFuture::makeExceptionalFuture<PluginOutput>(
        std::make_exception_ptr(DatabaseError(QStringLiteral("This previewer is unavailable or disabled."), 1)));
}

QFuture<bool> PluginManager::mayCopy(const QString&) {
    return ready(false);
}

} // namespace orvik
