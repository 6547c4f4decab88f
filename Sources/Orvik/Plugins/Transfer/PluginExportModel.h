#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// The model of the plugin export sheet: one exporter of one plugin over one table of the window's
// database. It previews what the exporter makes of the first rows (kept by the plugin manager as
// a pending export) and saves that preview to a file the user chose. Every operation that starts
// work moves the generation on; a task publishes only while its generation is current, and a
// preview that arrives too late is handed back to the manager at once.
class PluginExportModel : public WindowFeature {
    Q_OBJECT
public:
    explicit PluginExportModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginExportModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Published state
    const std::optional<PluginExportPreview>& preview() const { return preview_; }
    bool busy() const { return busy_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    const QString& table() const { return table_; }
    const std::optional<QString>& nativeFormat() const { return nativeFormat_; }

    // What the palette handed over.
    const QString& plugin() const { return plugin_; }
    const QString& exporter() const { return exporter_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::uint64_t generation() const { return generation_.current(); }
    // The running task is a save.
    bool saving() const { return saving_; }

    // Closes the model, then takes the exporter, table and database to export from and shows the
    // sheet. Starts no preview.
    void open(const QString& plugin, const QString& exporter, const QString& table,
              std::shared_ptr<PluginDatabase> database, const std::optional<QString>& nativeFormat);
    // Prepares a new preview of the table. Ignored while busy or without a database.
    void generate();
    // Saves the preview on show to `destination`. `replace` names the file at `destination` whose
    // replacement the user confirmed when they chose it; only that file, unchanged, is replaced.
    // Ignored while busy or without a preview.
    void save(const QString& destination, PluginExportReplace replace);
    // Stops the running task and drops the preview (here and in the manager).
    void cancel();
    // Cancels and forgets what the palette handed over. Never fails.
    void close() override;

    // The name the save panel offers: the table name (80 characters at most, "/" as "_"), then
    // "." and the extension for a native exporter, "-first-20." and the extension otherwise.
    QString defaultFileName() const;

    // What showed the old file goes with it; its pending export is revoked anyway.
    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task_.finished(); }

Q_SIGNALS:
    void previewChanged();
    void busyChanged();
    void statusChanged();
    void errorChanged();
    void tableChanged();
    void nativeFormatChanged();

private:
    void setPreview(std::optional<PluginExportPreview> value);
    void setBusy(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setTable(const QString& value);
    void setNativeFormat(std::optional<QString> value);
    void discard();

    GuiTask generateTask(CancellationToken token, std::uint64_t ticket);
    GuiTask saveTask(CancellationToken token, std::uint64_t ticket, QUuid preview, QString destination,
                     PluginExportReplace replace, bool native);

    const std::shared_ptr<PluginManager> manager_;
    std::optional<PluginExportPreview> preview_;
    bool busy_ = false;
    QString status_;
    std::optional<QString> error_;
    QString table_;
    std::optional<QString> nativeFormat_;
    QString plugin_;
    QString exporter_;
    std::shared_ptr<PluginDatabase> database_;
    GuiTask task_;
    GenerationGuard generation_;
    bool saving_ = false;
};

} // namespace orvik
