#pragma once

#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "Orvik/Plugins/Transfer/PluginTransferModel.h"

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
class PluginExportModel : public PluginTransferModel {
    Q_OBJECT
public:
    explicit PluginExportModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);
    ~PluginExportModel() override;

    // Published state
    const std::optional<PluginExportPreview>& preview() const { return preview_; }

    // What the palette handed over, besides the plugin and the database.
    const QString& exporter() const { return exporter_; }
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
    void cancel() override;
    // Cancels and forgets what the palette handed over. Never fails.
    void close() override;

    // The name the save panel offers: the table name (80 characters at most, "/" as "_"), then
    // "." and the extension for a native exporter, "-first-20." and the extension otherwise.
    QString defaultFileName() const;

Q_SIGNALS:
    void previewChanged();

private:
    void setPreview(std::optional<PluginExportPreview> value);
    void discard();

    GuiTask generateTask(CancellationToken token, std::uint64_t ticket);
    GuiTask saveTask(CancellationToken token, std::uint64_t ticket, QUuid preview, QString destination,
                     PluginExportReplace replace, bool native);

    std::optional<PluginExportPreview> preview_;
    QString exporter_;
    bool saving_ = false;
};

} // namespace orvik
