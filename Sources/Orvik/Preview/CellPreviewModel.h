#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginPreview.h"
#include "OrvikCore/Preview/CellPreviewService.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginManager;
class QueryExecutor;

// The model of the cell preview sheet: one value at a time, either a grid cell read again by its
// row identity or a query result cell from the executor's spool, plus the cell previewers of
// enabled plugins. Loads publish only while their generation is current; previewer runs only
// while the plugin generation is.
class CellPreviewModel : public WindowFeature {
    Q_OBJECT
public:
    explicit CellPreviewModel(std::shared_ptr<PluginManager> plugins, QObject* parent = nullptr);
    ~CellPreviewModel() override;

    const std::shared_ptr<PluginManager>& plugins() const { return plugins_; }
    CellPreviewService& service() { return *service_; }

    // Published state
    const QString& title() const { return title_; }
    bool busy() const { return busy_; }
    const std::optional<CellPreview>& preview() const { return preview_; }
    const std::optional<QString>& error() const { return error_; }
    const QList<InstalledPreviewer>& previewers() const { return previewers_; }
    const std::optional<PluginOutput>& pluginOutput() const { return pluginOutput_; }
    const std::optional<QString>& pluginError() const { return pluginError_; }
    bool pluginBusy() const { return pluginBusy_; }
    bool pluginCanCopy() const { return pluginCanCopy_; }

    // The database file the shown value came from.
    const std::optional<QString>& source() const { return source_; }
    std::uint64_t generation() const { return generation_.current(); }
    std::uint64_t pluginGeneration() const { return pluginGeneration_.current(); }
    GuiTask task() const { return task_; }

    // A complete value of at most 64 KiB, a blob or valid UTF-8 text.
    bool canPreviewWithPlugin() const;
    // The previewers that list the shown value's storage type.
    QList<InstalledPreviewer> matchingPreviewers() const;

    // A grid cell, read again from `databasePath` by its row identity.
    void load(const QString& databasePath, const TableSchema& schema, const DatabaseRow& row, const QString& column);
    // A query result cell: the executor's preview of the cell at `row`, `column`. Never offered
    // to plugin previewers.
    void loadQuery(QueryExecutor& executor, std::int64_t row, int column, const QString& title,
                   const std::optional<QString>& source);
    // Stops the running load, interrupts its statement and clears the preview, the error and the
    // plugin side; `title` and `source` stay. Never fails.
    void close() override;
    // Runs one previewer on the shown value; a second run drops the first.
    void runPreviewer(const InstalledPreviewer& previewer);
    // Copies the whole plugin output text, asking the plugin's copy permission again first.
    void copyPluginOutput();

    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }
    // The previewed cell belongs to the file and to the loaded rows.
    void fileReplaced() override { closeAndHide(); }
    void rowsReloaded() override { fileReplaced(); }

Q_SIGNALS:
    void titleChanged();
    void busyChanged();
    void previewChanged();
    void errorChanged();
    void previewersChanged();
    void pluginOutputChanged();
    void pluginErrorChanged();
    void pluginBusyChanged();
    void pluginCanCopyChanged();

private:
    void setTitle(const QString& value);
    void setBusy(bool value);
    void setPreview(std::optional<CellPreview> value);
    void setError(std::optional<QString> value);
    void setPreviewers(QList<InstalledPreviewer> value);
    void setPluginOutput(std::optional<PluginOutput> value);
    void setPluginError(std::optional<QString> value);
    void setPluginBusy(bool value);
    void setPluginCanCopy(bool value);
    void invalidatePlugin();

    GuiTask loadTask(CancellationToken token, QFuture<CellPreview> pending, std::uint64_t loadGeneration);
    GuiTask watchPlugins(CancellationToken token, std::uint64_t loadGeneration);
    GuiTask runTask(CancellationToken token, InstalledPreviewer previewer, PluginPreviewInput input,
                    std::uint64_t runGeneration);

    const std::shared_ptr<PluginManager> plugins_;
    QList<InstalledPreviewer> previewers_;
    std::optional<PluginOutput> pluginOutput_;
    std::optional<QString> pluginError_;
    bool pluginBusy_ = false;
    bool pluginCanCopy_ = false;
    std::optional<QString> outputPlugin_;
    GuiTask pluginTask_;
    GuiTask observation_;
    GenerationGuard pluginGeneration_;
    std::optional<CellPreview> preview_;
    bool busy_ = false;
    std::optional<QString> error_;
    QString title_ = QStringLiteral("Cell Preview");
    GuiTask task_;
    GenerationGuard generation_;
    std::optional<QString> source_;
    // Last: waits for its running job before the rest goes.
    std::unique_ptr<CellPreviewService> service_ = std::make_unique<CellPreviewService>();
};

} // namespace orvik
