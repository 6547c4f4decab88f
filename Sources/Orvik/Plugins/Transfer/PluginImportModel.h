#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;
class SnapshotService;

// The model of the plugin import sheet: one importer of one plugin into one table of the window's
// database. It has the manager read the chosen file into a preview (kept by the manager as a
// pending import), keeps the user's choice of destination column for every source column, and
// commits the preview once confirmed. Every operation that starts work moves the generation on; a
// task publishes only while its generation is current, and a preview that arrives too late is
// handed back to the manager at once.
class PluginImportModel : public WindowFeature {
    Q_OBJECT
public:
    PluginImportModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                      QObject* parent = nullptr);
    ~PluginImportModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Published state
    const std::optional<PluginImportPreview>& preview() const { return preview_; }
    // For each source column, the destination column it goes into; empty: skipped.
    const QMap<QString, QString>& mapping() const { return mapping_; }
    bool busy() const { return busy_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    const QString& table() const { return table_; }
    const std::optional<QString>& nativeFormat() const { return nativeFormat_; }

    // What the palette handed over.
    const QString& plugin() const { return plugin_; }
    const QString& importer() const { return importer_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Set when a commit starts; only the next opening clears it. The palette reads it when the sheet
    // goes away, so the window forgets its undo steps and reloads the table.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }

    // The rows the commit would insert: the staged total of a native import, else the rows shown
    // (0 without a preview).
    std::int64_t rowCount() const;

    // Closes the model, takes the importer, table and database to import into, clears the write
    // flag and shows the sheet.
    void open(const QString& plugin, const QString& importer, const QString& table,
              std::shared_ptr<PluginDatabase> database, const std::optional<QString>& nativeFormat);
    // Has the manager read `file` into a preview. Ignored while busy or without a database.
    void load(const QString& file);
    // Sends the source column `source` to `destination` (empty: skipped).
    void setMapping(const QString& source, const QString& destination);
    // Commits the preview with the current mapping. Ignored while busy or without a preview.
    void commit();
    // Stops the running task and drops the preview (here and in the manager).
    void cancel();
    // Cancels and forgets what the palette handed over; the write flag stays. Never fails.
    void close() override;

    // What showed the old file goes with it; its pending import is revoked anyway.
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task_.finished(); }

Q_SIGNALS:
    void previewChanged();
    void mappingChanged();
    void busyChanged();
    void statusChanged();
    void errorChanged();
    void tableChanged();
    void nativeFormatChanged();

private:
    void setPreview(std::optional<PluginImportPreview> value);
    void setMappingTable(QMap<QString, QString> value);
    void setBusy(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setTable(const QString& value);
    void setNativeFormat(std::optional<QString> value);
    void discard();

    GuiTask loadTask(CancellationToken token, std::uint64_t ticket, QString file);
    GuiTask commitTask(CancellationToken token, std::uint64_t ticket, QUuid preview,
                       QList<std::optional<QString>> columns);

    const std::shared_ptr<PluginManager> manager_;
    const std::shared_ptr<SnapshotService> snapshots_;
    std::optional<PluginImportPreview> preview_;
    QMap<QString, QString> mapping_;
    bool busy_ = false;
    QString status_;
    std::optional<QString> error_;
    QString table_;
    std::optional<QString> nativeFormat_;
    QString plugin_;
    QString importer_;
    std::shared_ptr<PluginDatabase> database_;
    GuiTask task_;
    GenerationGuard generation_;
    bool attemptedWrite_ = false;
};

} // namespace orvik
