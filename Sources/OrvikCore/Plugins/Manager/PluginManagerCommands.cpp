/*
 * Runs a plugin's registered command on the window's shared inputs and keeps its text output so
 * that it can be saved to a file later. A run checks its inputs, drops the plugin's earlier
 * output, awaits the plugin and then decides, from two write receipts, how to report a failure.
 * The permission revision in `generation`, noted at the start, ties run and kept output together:
 * once it changes, a late reply is refused and the output can no longer be saved. Saving needs the
 * publication id that the run returned. The public methods at the end pass the work to the core.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Host/PluginCommandFile.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

// Sentences of command runs and their kept outputs.
namespace commandMessages {
constexpr char unavailable[] = "This plugin command is unavailable or disabled.";
constexpr char noSelectionPermission[] = "The plugin has no selection.read permission.";
constexpr char staleSharedInput[] = "Shared input permission changed. Reopen Commands and share the input again.";
constexpr char gridTooLarge[] = "Grid selection exceeds its bounded capture limit.";
constexpr char valueTooLarge[] = "Selected value exceeds 64 KiB.";
constexpr char noFilePermission[] = "Missing file.readSelected permission.";
constexpr char clipboard[] = "Clipboard access requires an explicit bounded grant.";
constexpr char table[] = "Invalid table selection or missing permission.";
constexpr char selectionTooLong[] = "Plugin selection input is limited to 64 KiB. Select a smaller value.";
constexpr char confirmWrite[] = "Confirm this editing command before running it.";
constexpr char invalidOutput[] = "Invalid plugin output.";
constexpr char noKeptOutput[] = "No reviewed output or file.writeSelected permission.";
// The trailing space matters in this and the next sentence: the failure's own description is
// appended directly.
constexpr char storageCommitted[] =
    "Plugin preferences were saved, but the command did not finish. Read the saved value before retrying. ";
constexpr char transactionCommitted[] =
    "The transaction committed, but the command did not finish. Refresh the table before retrying. ";
} // namespace commandMessages

constexpr int gridColumnLimit = 16;
constexpr int gridRowLimit = 32;
// Applies on top of the column and row limits: 16 columns by 4 rows (64 cells) fits, while 16 by 5
// (80) is refused although both sides are within bounds.
constexpr qsizetype gridCellLimit = 64;
constexpr qsizetype gridJsonBytes = 32768;
constexpr std::int64_t valueMemoryLimit = 65536;
constexpr qsizetype sharedTextBytes = 65536; // a selection or clipboard text
constexpr qsizetype tableNameBytes = 512;
constexpr qsizetype lastErrorCharacters = 500;


bool grants(const QStringList& permissions, const char* name) { return permissions.contains(QLatin1String(name)); }

// QString::size() counts UTF-16 units, but the limits are in bytes: "é" is one unit and two bytes,
// so 32,768 of them just fill a 65,536-byte limit.
qsizetype utf8Size(const QString& text) { return text.toUtf8().size(); }

} // namespace

// Throws at the first guard that fails and changes nothing, so a refused input leaves the plugin's
// state as it was. Inputs that are absent are skipped.
void PluginManager::Core::checkCommandInputs(const Entry& entry, const PluginContext& context) const {
    const QStringList& granted = entry.package.manifest.permissions;
    if ((context.selection || context.cell || context.value || context.grid) && !grants(granted, "selection.read"))
        throw pluginRefusal(commandMessages::noSelectionPermission);
    // A file or clipboard text was shared under one permission revision. If the revision has moved
    // since, the user has to share it again, even when the plugin still holds the permission.
    if ((context.file || context.clipboard) && context.permissionRevision != generation)
        throw pluginRefusal(commandMessages::staleSharedInput);
    if (context.grid) {
        const PluginQueryResult& grid = *context.grid;
        grid.validateInspectorResult();
        const qsizetype columns = grid.columns.size();
        const qsizetype rows = grid.rows.size();
        if (columns > gridColumnLimit || rows > gridRowLimit || columns * rows > gridCellLimit ||
            grid.toJson().size() > gridJsonBytes)
            throw pluginRefusal(commandMessages::gridTooLarge);
    }
    if (context.value && context.value->sqlite().memorySize() > valueMemoryLimit)
        throw pluginRefusal(commandMessages::valueTooLarge);
    if (context.file) {
        if (!grants(granted, "file.readSelected"))
            throw pluginRefusal(commandMessages::noFilePermission);
        PluginFileInput::fromJsonObject(*context.file).validate();
    }
    if (context.clipboard && (!grants(granted, "clipboard.read") || utf8Size(*context.clipboard) > sharedTextBytes))
        throw pluginRefusal(commandMessages::clipboard);
    // The name must be 1 to 512 UTF-8 bytes without a NUL character, so an empty name is refused
    // as well as an overlong one.
    if (context.table) {
        const qsizetype bytes = utf8Size(*context.table);
        if (!grants(granted, "selection.read") || bytes < 1 || bytes > tableNameBytes ||
            context.table->contains(QChar(u'\0')))
            throw pluginRefusal(commandMessages::table);
    }
    if (context.selection && utf8Size(*context.selection) > sharedTextBytes)
        throw pluginRefusal(commandMessages::selectionTooLong);
}

// Other turns may change `entries` while the plugin runs, so neither `entry` nor the `granted`
// reference into it may be used after the await; later steps look the plugin up again.
ActorTask<PluginOutput> PluginManager::Core::run(QString plugin, QString command, PluginContext context,
                                                 std::shared_ptr<PluginDatabase> database, bool writeApproved,
                                                 PluginRuntime::JobEventHandler log, CancellationToken token) {
    // `runnable` rather than `listable`: a plugin whose last command failed must be able to run
    // again, because a successful run is what clears that error.
    const Entry* entry = runnable(plugin);
    if (!entry || std::none_of(entry->commands.begin(), entry->commands.end(),
                               [&](const PluginCommand& registered) { return registered.id == command; }))
        throw pluginRefusal(commandMessages::unavailable);
    // Comes before the discard below, so a run refused for its inputs leaves the earlier output
    // available for saving.
    checkCommandInputs(*entry, context);

    // From here on the plugin's earlier output can no longer be saved, even if this run fails.
    const std::int64_t revision = generation;
    discardCommandOutput(plugin, std::nullopt);

    std::optional<PluginHistoryContext> history;
    if (historyStore)
        history = PluginHistoryContext{historyStore, plugin, QStringLiteral("Command: ") + command};
    // Two receipts tell a committed database transaction from saved preferences, since each needs
    // its own advice to the user. Only the first carries a history context, and that one is empty
    // when there is no history store.
    const auto receipt = std::make_shared<PluginWriteReceipt>(std::move(history));
    const auto storageReceipt = std::make_shared<PluginWriteReceipt>();

    const QStringList& granted = entry->package.manifest.permissions;
    // Stays empty for a plugin without the write grant or a run without a database. It is taken
    // before the await, so it belongs to the policy as it stood when the run was approved.
    std::optional<std::int64_t> ticket;
    if (grants(granted, "database.write")) {
        if (!writeApproved)
            throw pluginRefusal(commandMessages::confirmWrite);
        if (database)
            ticket = database->writePolicy()->ticket();
    }
    // A plugin with none of these four grants gets no database in its scope, even if the caller
    // supplied one, and its request says that none is available.
    const bool usesDatabase =
        database && !grantedAmong(*entry, {"database.write", "database.read", "schema.read", "database.events"}).isEmpty();

    PluginRequest request;
    request.source = entry->package.source;
    request.command = command;
    request.context = std::move(context);
    request.databaseAvailable = usesDatabase;
    if (!log) // the runtime refuses the events of a run that takes none
        log = [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); };
    // The scope is moved into the run, but the receipts are shared pointers, so this function can
    // still ask them afterwards what was committed.
    PluginRunScope scope{usesDatabase ? database : nullptr, QSet<QString>(granted.begin(), granted.end()), ticket,
                         receipt, storageReceipt, std::move(log)};

    std::exception_ptr failure;
    PluginOutput output;
    try {
        const PluginReply reply = co_await invoke(plugin, std::move(request), std::move(scope), token);
        resumed(u"run");
        // Stays inside the try block: a cancellation or revocation noticed here must still pass
        // the receipt checks below, or a write that already committed would be reported as a plain
        // cancellation.
        checkResumed(plugin, revision, token);
        if (!reply.output || !outputFits(*reply.output))
            throw pluginRefusal(commandMessages::invalidOutput);
        // A write that committed without its edit-history entry did not finish either.
        if (const std::optional<QString> historyFailure = receipt->historyFailure())
            throw DatabaseError(*historyFailure, 1);
        output = *reply.output;
    } catch (...) {
        failure = std::current_exception();
    }
    // A commit cannot be undone by the failure that followed it, so the receipts are asked before
    // the original error is rethrown. The replacement message warns against a blind retry, which
    // could apply the same change twice.
    if (failure) {
        const QString description = failureSentence(failure);
        if (storageReceipt->didCommit())
            throw DatabaseError(QString::fromUtf8(commandMessages::storageCommitted) + description, 1);
        if (receipt->didCommit())
            throw DatabaseError(QString::fromUtf8(commandMessages::transactionCommitted) + description, 1);
        // Reached only when neither receipt committed. A cancelled run, or one that outlived its
        // revision, says nothing about the plugin as it is now and must not mark its entry as
        // failed.
        if (generation == revision && !token.isCancelled()) {
            if (const auto failed = entries.find(plugin); failed != entries.end())
                failed->second.lastRunError = firstCharacters(description, lastErrorCharacters);
        }
        std::rethrow_exception(failure);
    }

    // Checked just above: the entry is still there and enabled.
    Entry& finished = entries.find(plugin)->second;
    // The id is issued here and nowhere else: a value that came with the plugin's reply is
    // dropped, so a plugin without the save permission returns none.
    output.publicationID.reset();
    if (grants(finished.package.manifest.permissions, "file.writeSelected")) {
        const QUuid id = QUuid::createUuid();
        output.publicationID = id;
        // The kept copy holds the run's starting revision, which saving checks again, and a new
        // lease that a later discard can revoke.
        commandOutputs[plugin] = CommandOutput{id, revision, output.text, database, std::make_shared<PluginReadLifetime>()};
    }
    finished.lastRunError.reset();
    co_return output;
}

// Without an id, whatever is kept goes. With one, a late discard for an older output leaves a
// newer one alone; a plugin with nothing kept is ignored.
void PluginManager::Core::discardCommandOutput(const QString& plugin, std::optional<QUuid> outputID) {
    const auto kept = commandOutputs.find(plugin);
    if (kept == commandOutputs.end() || (outputID && kept->second.id != *outputID))
        return;
    // Revoked before the erase because a save in progress holds its own copy of the output.
    // Erasing the map entry alone would not reach that copy, but the lease is shared with it.
    if (kept->second.lease)
        kept->second.lease->revoke();
    commandOutputs.erase(kept);
}

// The output stays in the map after a successful save, so the same id can be saved again to
// another destination until it is discarded or the revision changes.
ActorTask<void> PluginManager::Core::saveCommandOutput(QString plugin, QUuid outputID, QString destination,
                                                       CancellationToken token) {
    const auto kept = commandOutputs.find(plugin);
    const Entry* entry = runnable(plugin);
    if (kept == commandOutputs.end() || kept->second.id != outputID || !entry ||
        !grants(entry->package.manifest.permissions, "file.writeSelected"))
        throw pluginRefusal(commandMessages::noKeptOutput);
    authorizeDatabaseCall(plugin, kept->second.revision, token);
    // A copy: the output may be discarded or revoked while the file is written, which the lease
    // then tells the writer.
    const CommandOutput output = kept->second;
    // The database is the one passed to the run, kept even if the plugin had no grant to use it.
    // Only a run started without a database takes the other branch.
    if (output.database) {
        co_await output.database->saveExport(output.text, destination, PluginExportReplace::never(), output.lease);
        resumed(u"saveExport");
    } else {
        if (!commandFile)
            commandFile.emplace();
        co_await commandFile->save(output.text, destination, output.lease, token);
        resumed(u"saveCommandFile");
    }
}

// MARK: - Public operations

QFuture<PluginOutput> PluginManager::run(QString plugin, QString command, PluginContext context,
                                         std::shared_ptr<PluginDatabase> database, bool writeApproved, CommandLog log,
                                         CancellationToken token) {
    return core_
        ->run(std::move(plugin), std::move(command), std::move(context), std::move(database), writeApproved,
              std::move(log), std::move(token))
        .future();
}

QFuture<void> PluginManager::discardCommandOutput(QString plugin, std::optional<QUuid> outputID) {
    // Goes through the executor because `commandOutputs` belongs to its turns. The raw pointer is
    // enough: the core owns the executor and destroys it before its other state.
    return core_->call([core = core_.get(), plugin = std::move(plugin), outputID] {
        core->discardCommandOutput(plugin, outputID);
    });
}

QFuture<void> PluginManager::saveCommandOutput(QString plugin, QUuid outputID, QString destination,
                                               CancellationToken token) {
    return core_->saveCommandOutput(std::move(plugin), outputID, std::move(destination), std::move(token)).future();
}

} // namespace orvik
