/*
 * Runs each save as one job on the executor: the size check comes first, then the write, which
 * gets the lease's check as a callback.
 */
#include "OrvikCore/Plugins/Host/PluginCommandFile.h"

#include "OrvikCore/Plugins/Host/PluginExportFile.h"

#include <optional>
#include <utility>

namespace orvik {

PluginCommandFile::PluginCommandFile() : executor_(QStringLiteral("PluginCommandFile")) {}

PluginCommandFile::~PluginCommandFile() = default;

QFuture<void> PluginCommandFile::save(QString text, QString destination, std::shared_ptr<PluginReadLifetime> lease,
                                      CancellationToken token) {
    // The job owns the text, path and lease because it may run after save() has returned; `lease`
    // must not be null, as the callback dereferences it untested.
    return executor_.run(
        [text = std::move(text), destination = std::move(destination), lease = std::move(lease)] {
            PluginExportFile::checkTextSize(text);
            // No source: a command output protects no database file; never a replacement.
            PluginExportFile::write(text, destination, std::nullopt, PluginExportReplace::never(),
                                    [&lease] { lease->check(); });
        },
        std::move(token));
}

} // namespace orvik
