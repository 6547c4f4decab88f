#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"

#include <QFuture>
#include <QString>

#include <memory>

namespace orvik {

// Saves the output text of a plugin command that the user chose to keep as a new file. It holds
// no state; its saves run one at a time on its own executor (the plugin manager keeps one).
class PluginCommandFile {
public:
    PluginCommandFile();
    ~PluginCommandFile();
    PluginCommandFile(const PluginCommandFile&) = delete;
    PluginCommandFile& operator=(const PluginCommandFile&) = delete;

    // Publishes `text` (at most 64 KiB of UTF-8, else "Export output exceeds 64 KiB." before any
    // file is touched) as a new file at `destination` through PluginExportFile, never replacing
    // an existing one ("Confirm replacement of the existing export file."). The publication stops
    // before the file appears once `lease` is revoked ("The database session is closed or
    // replaced.") or `token` is cancelled.
    QFuture<void> save(QString text, QString destination, std::shared_ptr<PluginReadLifetime> lease,
                       CancellationToken token = {});

private:
    SerialExecutor executor_;
};

} // namespace orvik
