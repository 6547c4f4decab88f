#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginAppCreation.h"
#include "OrvikCore/Plugins/Package/PluginHistoryContext.h"
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginReadLifetime;
class PluginWritePolicy;

// Builds brand-new database files: blank ones, and App databases (with a template's seed rows).
// Every file is built in a private staging file beside the destination in one transaction,
// flushed, and published under the destination name by a rename that never replaces anything.
// The destination and its journal companions must not exist, before the work and again at
// publication; no partial file survives a failure. Once SQLite has closed the staging file, its
// name must still lead to the file created for it, or nothing is published.
//
// An actor: creations run one at a time on its own executor.
class PluginAppService {
public:
    // `rules` are the App database rules the migrations run through; without them App creations
    // fail with "App databases are not available." (blank ones still work). Every system call on
    // the folder and the staging file goes through `calls`.
    explicit PluginAppService(std::shared_ptr<const PluginAppMigrations> rules,
                              const FileCalls& calls = FileCalls::system());
    PluginAppService(const PluginAppService&) = delete;
    PluginAppService& operator=(const PluginAppService&) = delete;

    // The companions tested and removed with every name, in this order.
    static const QStringList& companionSuffixes();
    // The staging files' names begin with this.
    static constexpr char stagingPrefix[] = ".orvik-app-";

    // An empty database (user version 0) at `destination`, once the user `approved` it; the
    // ticket is taken from `policy` here.
    QFuture<PluginAppCreation> createBlank(QString destination, std::shared_ptr<PluginWritePolicy> policy, bool approved,
                              CancellationToken token = {});
    // An App database (`app` with its migrations applied, then `seeds` inserted) owned by
    // `pluginID`, or without an App a blank one, written while `policy` still has `ticket` and
    // `lease` is active. With `history` the creation is recorded in the plugin edit history, the
    // destination as its source.
    QFuture<PluginAppCreation> create(std::optional<PluginApp> app, QString pluginID, QString destination,
                         std::shared_ptr<PluginWritePolicy> policy, std::int64_t ticket,
                         std::shared_ptr<PluginReadLifetime> lease, QList<PluginTemplateSeed> seeds,
                         std::optional<PluginHistoryContext> history, CancellationToken token = {});

private:
    struct Request {
        std::optional<PluginApp> app;
        QString pluginID;
        QString destination;
        std::shared_ptr<PluginWritePolicy> policy;
        std::int64_t ticket = 0;
        std::shared_ptr<PluginReadLifetime> lease;
        QList<PluginTemplateSeed> seeds;
    };
    PluginAppCreation createNow(const Request& request, const std::optional<PluginHistoryContext>& history) const;
    PluginAppCreation createFile(const Request& request) const;

    const std::shared_ptr<const PluginAppMigrations> rules_;
    const FileCalls calls_;
    SerialExecutor executor_;
};

// Sentences of the App service.
namespace pluginAppServiceMessages {
inline constexpr char blankNotApproved[] = "Approve creation of a new blank database.";
inline constexpr char blankWithSeeds[] = "Blank databases cannot contain app samples.";
inline constexpr char unavailable[] = "App databases are not available.";
inline constexpr char chooseFilename[] = "Choose a new .sqlite filename.";
inline constexpr char cannotOpenFolder[] = "Cannot open app destination directory.";
inline constexpr char destinationExists[] =
    "Destination or companion file exists. Choose a new filename; app creation never replaces files.";
inline constexpr char cannotStage[] = "Cannot create private app staging file.";
inline constexpr char cannotFlush[] = "Cannot flush app database.";
inline constexpr char cannotPublish[] = "Could not publish app database without overwriting a file.";
inline constexpr char notFlushedFolder[] =
    "The database was created, but its folder could not be flushed; a power loss now could lose it.";
} // namespace pluginAppServiceMessages

} // namespace orvik
