// Plugin and native exports: the preview of a table's first rows, kept as a draft with a lease of
// its own, and the save that publishes the file through the database host.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvik {

namespace {

// Sentences of exports.
namespace exportMessages {
inline constexpr char unavailable[] = "Exporter unavailable or missing permission.";
inline constexpr char invalidText[] = "Exporter must return UTF-8 text at most 64 KiB.";
inline constexpr char approveDestination[] = "Choose and approve an export destination first.";
inline constexpr char expired[] = "Export preview expired. Generate it again.";
inline constexpr char changed[] = "Exporter changed or was disabled.";
} // namespace exportMessages

// The most bytes of a native preview's text: the header and the encoded rows that fit.
constexpr qsizetype nativePreviewBytes = 65536;


// The header and, in order, every preview row whose encoding still fits in nativePreviewBytes;
// the first row that does not fit ends the text.
QString nativePreviewText(const PluginQueryResult& rows, const QString& format) {
    QByteArray text = PluginStreamEncoding::header(rows.columns, QStringView(format));
    for (const QList<PluginSQLValue>& row : rows.rows) {
        const QByteArray line = PluginStreamEncoding::row(row, QStringView(format));
        if (text.size() + line.size() > nativePreviewBytes)
            break;
        text.append(line);
    }
    return QString::fromUtf8(text);
}

} // namespace

ActorTask<QMap<QString, QList<PluginExporter>>> PluginManager::Core::exporters(CancellationToken token) {
    co_await discoverOnce(token);
    resumed(u"discover");
    QMap<QString, QList<PluginExporter>> listed;
    for (const auto& [id, entry] : entries) {
        if (listable(id))
            listed.insert(entry.package.manifest.id, entry.exporters);
    }
    co_return listed;
}

ActorTask<PluginExportPreview> PluginManager::Core::prepareExport(QString plugin, QString exporter, QString table,
                                                                  std::shared_ptr<PluginDatabase> database,
                                                                  CancellationToken token) {
    const Entry* entry = runnable(plugin);
    const PluginExporter* found = nullptr;
    if (entry) {
        const auto match = std::find_if(entry->exporters.begin(), entry->exporters.end(),
                                        [&](const PluginExporter& registered) { return registered.id == exporter; });
        if (match != entry->exporters.end())
            found = &*match;
    }
    if (!found || grantedAmong(*entry, {"database.read", "file.writeSelected"}).size() != 2)
        throw pluginRefusal(exportMessages::unavailable);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    // A copy: the entry may be rebuilt while the rows are read.
    const PluginExporter declared = *found;
    const QString source = entry->package.source;

    // Earlier previews of this plugin can no longer be saved, whatever this preparation gives.
    for (auto draft = exportDrafts.begin(); draft != exportDrafts.end();) {
        if (draft->second.plugin != plugin) {
            ++draft;
            continue;
        }
        if (const auto lease = exportLeases.find(draft->first); lease != exportLeases.end()) {
            lease->second->revoke();
            exportLeases.erase(lease);
        }
        draft = exportDrafts.erase(draft);
    }

    // Taken before the first await: a revision change during any step ends the preparation.
    const std::int64_t revision = generation;
    std::optional<PluginImportTarget> target;
    if (declared.nativeFormat) {
        target = co_await database->importTarget(table);
        resumed(u"importTarget");
        checkResumed(plugin, revision, token);
    }
    PluginQueryResult rows = co_await database->exportRows(table, declared.nativeFormat.has_value());
    resumed(u"exportRows");
    checkResumed(plugin, revision, token);

    QString text;
    if (declared.nativeFormat) {
        text = nativePreviewText(rows, *declared.nativeFormat);
    } else {
        // The rows alone: no table name, no database, no permissions.
        PluginRequest request;
        request.source = source;
        request.exporter = declared.id;
        request.exportData = rows;
        request.context = PluginContext();
        const PluginReply reply = co_await invoke(plugin, std::move(request), PluginRunScope(), token);
        resumed(u"run");
        checkResumed(plugin, revision, token);
        if (!reply.exportedText || reply.exportedText->toUtf8().size() > PluginExportFile::textByteLimit)
            throw pluginRefusal(exportMessages::invalidText);
        text = *reply.exportedText;
    }

    PluginExportPreview preview;
    preview.id = QUuid::createUuid();
    preview.table = table;
    preview.data = std::move(rows);
    preview.text = std::move(text);
    preview.fileExtension = declared.fileExtension;
    preview.nativeFormat = declared.nativeFormat;
    const auto lease = std::make_shared<PluginReadLifetime>();
    exportDrafts[preview.id] = ExportDraft{plugin, revision, std::move(database), preview, lease, std::move(target)};
    exportLeases[preview.id] = lease;
    co_return preview;
}

ActorTask<std::int64_t> PluginManager::Core::saveExport(QUuid id, QString destination, bool approved,
                                                        PluginExportReplace replace,
                                                        std::function<void(std::int64_t)> progress,
                                                        CancellationToken token) {
    if (!approved)
        throw pluginRefusal(exportMessages::approveDestination);
    // Consumed from here on: whatever follows, a second save of this preview has expired.
    const auto kept = exportDrafts.find(id);
    if (kept == exportDrafts.end())
        throw pluginRefusal(exportMessages::expired);
    const ExportDraft draft = std::move(kept->second);
    exportDrafts.erase(kept);

    std::exception_ptr failure;
    std::int64_t written = 0;
    try {
        if (draft.generation != generation || !runnable(draft.plugin))
            throw pluginRefusal(exportMessages::changed);
        if (!draft.lease->isActive())
            throw PluginReadLifetime::closedError();
        token.throwIfCancelled();
        // The lease entry stays while the host writes: a revocation meanwhile stops the write
        // at the host's next check. Once the host has published, the result stands.
        if (draft.preview.nativeFormat && draft.target) {
            written = co_await draft.database->saveStreamExport(draft.preview.table, *draft.target,
                                                                *draft.preview.nativeFormat, destination,
                                                                replace, draft.lease, std::move(progress));
            resumed(u"saveStreamExport");
        } else {
            co_await draft.database->saveExport(draft.preview.text, destination, replace, draft.lease);
            resumed(u"saveExport");
            written = draft.preview.data.rows.size();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    exportLeases.erase(id);
    if (failure)
        std::rethrow_exception(failure);
    co_return written;
}

void PluginManager::Core::discardExport(const QUuid& id) {
    if (const auto lease = exportLeases.find(id); lease != exportLeases.end()) {
        lease->second->revoke();
        exportLeases.erase(lease);
    }
    exportDrafts.erase(id);
}

// MARK: - Public operations

QFuture<QMap<QString, QList<PluginExporter>>> PluginManager::exporters(CancellationToken token) {
    return core_->exporters(std::move(token)).future();
}

QFuture<PluginExportPreview> PluginManager::prepareExport(QString plugin, QString exporter, QString table,
                                                          std::shared_ptr<PluginDatabase> database,
                                                          CancellationToken token) {
    return core_
        ->prepareExport(std::move(plugin), std::move(exporter), std::move(table), std::move(database),
                        std::move(token))
        .future();
}

QFuture<std::int64_t> PluginManager::saveExport(QUuid preview, QString destination, bool approved,
                                                PluginExportReplace replace, std::function<void(std::int64_t)> progress,
                                                CancellationToken token) {
    return core_
        ->saveExport(preview, std::move(destination), approved, std::move(replace), std::move(progress),
                     std::move(token))
        .future();
}

QFuture<void> PluginManager::discardExport(QUuid preview) {
    return core_->call([core = core_.get(), preview] { core->discardExport(preview); });
}

} // namespace orvik
