#pragma once

#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "Orvik/Plugins/Transfer/PluginTransferModel.h"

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
class PluginImportModel : public PluginTransferModel {
    Q_OBJECT
public:
    PluginImportModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                      QObject* parent = nullptr);
    ~PluginImportModel() override;

    // Published state
    const std::optional<PluginImportPreview>& preview() const { return preview_; }
    // For each source column, the destination column it goes into; empty: skipped.
    const QMap<QString, QString>& mapping() const { return mapping_; }

    // What the palette handed over, besides the plugin and the database.
    const QString& importer() const { return importer_; }

    // Set when a commit of this import starts; only the next opening clears it.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }
    // Whether this import or one opened since the palette last opened attempted a write: the
    // window reads it when the palette goes, forgets its undo steps and reloads the table.
    AttemptedWrite attemptedWriteScope() const override {
        return attemptedWrite_ || earlierWrite_ ? AttemptedWrite::rows : AttemptedWrite::none;
    }
    void clearAttemptedWrite() override;
    // Whether the window is unlocked: the confirmation offers to import only then, and the commit
    // still refuses a locked window. Follows the window's access, whatever the sheet shows.
    bool writable() const { return writable_; }
    void accessChanged(WriteAccess access) override;

    // The rows the commit would insert: the staged total of a native import, else the rows shown
    // (0 without a preview).
    std::int64_t rowCount() const;

    // Closes the model, takes the importer, table and database to import into, clears the write
    // flag (an earlier import's write still counts for the window) and shows the sheet.
    void open(const QString& plugin, const QString& importer, const QString& table,
              std::shared_ptr<PluginDatabase> database, const std::optional<QString>& nativeFormat);
    // Has the manager read `file` into a preview. Ignored while busy or without a database.
    void load(const QString& file);
    // Sends the source column `source` to `destination` (empty: skipped).
    void setMapping(const QString& source, const QString& destination);
    // Commits the preview with the current mapping. Ignored while busy or without a preview.
    void commit();
    void cancel() override;
    // Cancels and forgets what the palette handed over; the write flag stays. Never fails.
    void close() override;

Q_SIGNALS:
    void previewChanged();
    void mappingChanged();
    void writableChanged();

private:
    void setPreview(std::optional<PluginImportPreview> value);
    void setMappingTable(QMap<QString, QString> value);
    void discard();

    GuiTask loadTask(CancellationToken token, std::uint64_t ticket, QString file);
    GuiTask commitTask(CancellationToken token, std::uint64_t ticket, QUuid preview,
                       QList<std::optional<QString>> columns);

    const std::shared_ptr<SnapshotService> snapshots_;
    std::optional<PluginImportPreview> preview_;
    QMap<QString, QString> mapping_;
    QString importer_;
    bool attemptedWrite_ = false;
    // An import opened earlier attempted a write.
    bool earlierWrite_ = false;
    bool writable_ = false;
};

} // namespace orvik
