// Imports: a file the user chose turned into rows of a table of the open database, previewed
// first and written only once the user has mapped its columns and confirmed. A plugin importer
// parses a small file itself; a native importer has the whole file staged beside the database.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginImportFile.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QSet>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

namespace importMessages {
inline constexpr char unavailable[] = "Importer unavailable or missing permission.";
inline constexpr char noRows[] = "Importer returned no rows.";
inline constexpr char notApproved[] = "Confirm the import before saving rows.";
inline constexpr char expired[] = "Import preview expired. Choose the file again.";
inline constexpr char changed[] = "Importer was disabled or changed.";
inline constexpr char badMapping[] = "Map at least one source column to distinct destination columns.";
} // namespace importMessages


// The mapped columns of a commit: the source indices in ascending order and the destination each
// goes to. Refuses a mapping of another length than the source columns, one that maps nothing,
// one that names a destination twice and one that names a column the table does not have (names
// compared exactly).
struct MappedColumns {
    // Positions in a preview row, parallel to destinations: the value at sources[i] goes to
    // destinations[i]. A source column the user left out appears in neither list.
    QList<int> sources;
    QStringList destinations;
};

// For three source columns, the mapping (a, none, b) gives sources 0 and 2 with destinations a and
// b. A single bad entry refuses the whole mapping; nothing is dropped silently.
MappedColumns mappedColumns(const QList<std::optional<QString>>& mapping, const PluginImportPreview& preview) {
    // One entry per source column, because an index into the mapping is later used as an index
    // into each row.
    if (mapping.size() != preview.data.columns.size())
        throw pluginRefusal(importMessages::badMapping);
    MappedColumns mapped;
    QSet<QString> seen;
    for (qsizetype index = 0; index < mapping.size(); ++index) {
        if (!mapping[index])
            continue;
        const QString& destination = *mapping[index];
        if (seen.contains(destination) || !preview.target.columns.contains(destination))
            throw pluginRefusal(importMessages::badMapping);
        seen.insert(destination);
        mapped.sources.append(static_cast<int>(index));
        mapped.destinations.append(destination);
    }
    // A mapping of empty entries passes the length check and the loop; without this refusal the
    // statement would have an empty column list, which SQL does not accept.
    if (mapped.sources.isEmpty())
        throw pluginRefusal(importMessages::badMapping);
    return mapped;
}

// "INSERT INTO "t" ("a","b") VALUES (?,?)", the columns in the order of their sources.
QString insertStatement(const QString& table, const QStringList& destinations) {
    // Names and marks grow together, so the statement has exactly one placeholder for each
    // destination column.
    QStringList names;
    QStringList marks;
    for (const QString& destination : destinations) {
        // Identifiers cannot be bound as parameters, so they are quoted into the text; the row
        // values are bound.
        names.append(quoteIdentifier(destination));
        marks.append(QStringLiteral("?"));
    }
    return QStringLiteral("INSERT INTO ") + quoteIdentifier(table) + QStringLiteral(" (") + names.join(u',')
        + QStringLiteral(") VALUES (") + marks.join(u',') + u')';
}

} // namespace

ActorTask<QMap<QString, QList<PluginImporter>>> PluginManager::Core::importers(CancellationToken token) {
    co_await discoverOnce(std::move(token));
    resumed(u"discover");
    QMap<QString, QList<PluginImporter>> listed;
    // A listable plugin that registers no importer still gets an entry, with an empty list.
    for (const auto& [id, entry] : entries)
        if (listable(id))
            listed.insert(entry.package.manifest.id, entry.importers);
    co_return listed;
}

// Ends every waiting import preview of one plugin. A commit in progress has already taken its
// draft out of importDrafts, so its lease is not revoked from here.
void PluginManager::Core::purgeImportDrafts(const QString& plugin) {
    for (auto draft = importDrafts.begin(); draft != importDrafts.end();) {
        if (draft->second.plugin != plugin) {
            ++draft;
            continue;
        }
        const auto lease = importLeases.find(draft->first);
        if (lease != importLeases.end()) {
            // Erasing the map entry would only drop one reference; revoking is what reaches the
            // other holders of the same lease.
            lease->second->revoke();
            importLeases.erase(lease);
        }
        draft = importDrafts.erase(draft);
    }
}

// Checks the importer, then takes one of two paths: a plugin run that parses the text, or a native
// staging of the whole file. Both end by storing a draft and its lease under the id of the
// returned preview, which commitImport and discardImport look up. A request refused by the first
// checks leaves the plugin's earlier previews in place.
ActorTask<PluginImportPreview> PluginManager::Core::prepareImport(QString plugin, QString importer, QString file,
                                                                  QString table,
                                                                  std::shared_ptr<PluginDatabase> database,
                                                                  std::function<void(std::int64_t)> progress,
                                                                  CancellationToken token) {
    // A registration error does not block a plugin whose importer is registered.
    std::optional<QString> nativeFormat;
    QString source;
    {
        // Entry and iterator point into the entries map, which may change during an await. The
        // block copies out what is needed and ends before the first one.
        const Entry* entry = runnable(plugin);
        const auto named = [&](const PluginImporter& item) { return item.id == importer; };
        // Without an entry there is no list to search, so a default iterator stands in; the test
        // below looks at the entry first and never compares it.
        const auto found = entry ? std::find_if(entry->importers.begin(), entry->importers.end(), named)
                                 : QList<PluginImporter>::const_iterator();
        if (!entry || found == entry->importers.end()
            || grantedAmong(*entry, {"file.readSelected", "database.write"}).size() != 2)
            throw pluginRefusal(importMessages::unavailable);
        nativeFormat = found->nativeFormat;
        source = entry->package.source;
    }
    if (!database)
        throw DatabaseError(QString::fromUtf8(pluginManagerMessages::noDatabase), 1);
    // From here the plugin's earlier previews are gone, even if this preparation fails later.
    purgeImportDrafts(plugin);
    // Read before the first await, so a change of generation during any later step can be noticed.
    // The draft keeps it too, and commitImport compares it again.
    const std::int64_t revision = generation;

    if (!nativeFormat) {
        PluginRequest request;
        request.source = std::move(source);
        request.importer = importer;
        // The file is read here and the plugin is handed its text; the path does not go into the
        // request.
        request.importText = PluginImportFile::read(file);
        request.context = PluginContext();
        request.databaseAvailable = false;
        // No database, no permissions, no storage: every database call of the run fails.
        PluginReply reply = co_await invoke(plugin, std::move(request), PluginRunScope(), token);
        resumed(u"run");
        checkResumed(plugin, revision, token);
        if (!reply.imported)
            throw pluginRefusal(importMessages::noRows);
        // Comes before the table is looked up, so rows that fail validation end the preparation
        // without a database call.
        reply.imported->validateImport();

        PluginImportTarget target = co_await database->importTarget(table);
        resumed(u"importTarget");
        checkResumed(plugin, revision, token);

        // The two empty fields are those the native path fills with the spool's count and the
        // format.
        PluginImportPreview preview{QUuid::createUuid(), std::move(target), std::move(*reply.imported), std::nullopt,
                                    std::nullopt};
        const auto lease = std::make_shared<PluginReadLifetime>();
        // The null spool is what later makes commitImport insert the rows held in the preview. The
        // draft and importLeases share one lease object, so a revocation through the map is seen
        // by the commit.
        importDrafts[preview.id] = ImportDraft{plugin, revision, std::move(database), preview, lease, nullptr};
        importLeases[preview.id] = lease;
        co_return preview;
    }

    // Kept under a provisional key from the start, so that a revocation during the staging
    // reaches it and the staging stops at its next lease check.
    const auto lease = std::make_shared<PluginReadLifetime>();
    const QUuid provisional = QUuid::createUuid();
    importLeases[provisional] = lease;
    // Declared outside the try block because the preview and the draft are built from them after
    // it.
    PluginImportTarget target;
    std::shared_ptr<PluginStreamSpool> spool;
    try {
        target = co_await database->importTarget(table);
        resumed(u"importTarget");
        PluginStreaming& root = *streaming;
        QFuture<std::shared_ptr<PluginStreamSpool>> staging =
            root.prepare(file, *nativeFormat, lease, std::move(progress), token);
        co_await staging;
        // Taken out of the future, so that releasing the spool removes its staging folder.
        spool = takeFinishedResult(staging);
        resumed(u"prepare");
        // The staging may have taken long: this refuses if the token was cancelled, the generation
        // moved on or the plugin was disabled or removed meanwhile, and the lease check catches a
        // revocation.
        authorizeDatabaseCall(plugin, revision, token);
        lease->check();
        token.throwIfCancelled();
    } catch (...) {
        // No preview id exists yet, so nobody could discard this lease later; the failed
        // preparation has to remove its key itself.
        importLeases.erase(provisional);
        spool.reset();
        throw;
    }

    // Built before the spool is moved into the draft below. The preview carries only what the
    // spool offers for display; the commit reads the rows from the spool.
    PluginImportPreview preview{QUuid::createUuid(), std::move(target), spool->preview(), spool->count(),
                                nativeFormat};
    importDrafts[preview.id] = ImportDraft{plugin, revision, std::move(database), preview, lease, std::move(spool)};
    // The final key is added before the provisional one is erased, so the lease is never missing
    // from the map.
    importLeases[preview.id] = lease;
    importLeases.erase(provisional);
    co_return preview;
}

// Spends the preview, checks that plugin, lease and mapping still hold, then writes through the
// host by stream or by statements. Any failure after the draft is taken out, a refused mapping
// included, means that the file must be prepared again.
ActorTask<std::int64_t> PluginManager::Core::commitImport(QUuid id, QList<std::optional<QString>> mapping,
                                                          bool approved, std::shared_ptr<SnapshotService> snapshots,
                                                          std::function<void(std::int64_t)> progress,
                                                          CancellationToken token) {
    if (!approved)
        throw pluginRefusal(importMessages::notApproved);
    // Taken out before the first await, so two commits of one preview cannot both pass.
    const auto found = importDrafts.find(id);
    if (found == importDrafts.end())
        throw pluginRefusal(importMessages::expired);
    // The coroutine now owns the draft, so purging or discarding drafts during an await cannot
    // destroy what it is using.
    ImportDraft draft = std::move(found->second);
    importDrafts.erase(found);

    std::int64_t count = 0;
    try {
        // A preview made at generation 4 is refused at generation 5, even if the plugin is
        // runnable again.
        if (draft.generation != generation || !runnable(draft.plugin))
            throw pluginRefusal(importMessages::changed);
        draft.lease->check();
        token.throwIfCancelled();
        const MappedColumns mapped = mappedColumns(mapping, draft.preview);
        const std::int64_t ticket = draft.database->writePolicy()->ticket();
        // Refers into the local draft, which lives until the coroutine ends and so outlasts the
        // awaits below.
        const PluginImportTarget& target = draft.preview.target;
        const QString sql = insertStatement(target.table, mapped.destinations);

        if (draft.spool) {
            const PluginHistoryContext history{historyStore, draft.plugin,
                                               QStringLiteral("Streaming import: ") + target.table};
            count = co_await draft.database->importStream(draft.spool, mapped.sources, sql, target, ticket,
                                                          draft.lease, std::move(snapshots), history,
                                                          std::move(progress), token);
            resumed(u"importStream");
        } else {
            QList<PluginMutation> statements;
            // With sources 0 and 2, the row (7, x, 9) gives the parameters (7, 9), in the order of
            // the statement's two placeholders. All rows share one statement text.
            for (const QList<PluginSQLValue>& row : draft.preview.data.rows) {
                QList<PluginSQLValue> parameters;
                for (const int source : mapped.sources)
                    parameters.append(row.at(source));
                statements.append(PluginMutation{sql, std::move(parameters), 1});
            }
            // Stays empty when there is no history store, so the host is then given no history
            // context.
            std::optional<PluginHistoryContext> history;
            if (historyStore)
                history = PluginHistoryContext{historyStore, draft.plugin, QStringLiteral("Import: ") + target.table};
            count = co_await draft.database->importRows(std::move(statements), target, ticket, draft.lease,
                                                        std::move(history));
            resumed(u"importRows");
        }
    } catch (...) {
        // The preview is spent: its lease key goes, the lease itself stays as it is.
        importLeases.erase(id);
        throw;
    }
    // The host has written: the import stands whatever changed meanwhile.
    noteAutomationEvent(draft.database, PluginAutomationTrigger::imported, draft.preview.target.table, std::nullopt);
    importLeases.erase(id);
    co_return count;
}

// Does nothing for an unknown id. During a commit the draft is already gone but the lease key is
// still there, so discarding then revokes the lease that the write was given.
void PluginManager::Core::discardImport(const QUuid& id) {
    const auto lease = importLeases.find(id);
    if (lease != importLeases.end()) {
        lease->second->revoke();
        importLeases.erase(lease);
    }
    importDrafts.erase(id);
}

// Like the other operations that return a result, this starts the core's coroutine and hands its
// future to the caller.
QFuture<QMap<QString, QList<PluginImporter>>> PluginManager::importers(CancellationToken token) {
    return core_->importers(std::move(token)).future();
}

QFuture<PluginImportPreview> PluginManager::prepareImport(QString plugin, QString importer, QString file, QString table,
                                                          std::shared_ptr<PluginDatabase> database,
                                                          std::function<void(std::int64_t)> progress,
                                                          CancellationToken token) {
    return core_
        ->prepareImport(std::move(plugin), std::move(importer), std::move(file), std::move(table), std::move(database),
                        std::move(progress), std::move(token))
        .future();
}

QFuture<std::int64_t> PluginManager::commitImport(QUuid id, QList<std::optional<QString>> mapping, bool approved,
                                                  std::shared_ptr<SnapshotService> snapshots,
                                                  std::function<void(std::int64_t)> progress,
                                                  CancellationToken token) {
    return core_
        ->commitImport(id, std::move(mapping), approved, std::move(snapshots), std::move(progress), std::move(token))
        .future();
}

QFuture<void> PluginManager::discardImport(QUuid id) {
    // The core's function is a plain one, not a coroutine, so it is run through call instead of
    // being invoked directly on the caller's side.
    return core_->call([core = core_.get(), id] { core->discardImport(id); });
}

} // namespace orvik
