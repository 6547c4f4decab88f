#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Preview/CellPreviewService.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginManager;
class QueryExecutor;

// Stand-in: holds only what the window needs until the cell preview subsystem is built.
// The model of the cell preview sheet: one value at a time, fetched on a GUI task whose result is
// published only while the load's generation is current.
class CellPreviewModel : public WindowFeature {
    Q_OBJECT
public:
    explicit CellPreviewModel(std::shared_ptr<PluginManager> plugins, QObject* parent = nullptr);
    ~CellPreviewModel() override;

    const std::shared_ptr<PluginManager>& plugins() const { return plugins_; }
    CellPreviewService& service() { return service_; }

    // Published state
    const QString& title() const { return title_; }
    void setTitle(const QString& value);
    bool busy() const { return busy_; }
    void setBusy(bool value);
    const std::optional<CellPreview>& preview() const { return preview_; }
    void setPreview(std::optional<CellPreview> value);
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> value);

    // The database file the shown value came from.
    const std::optional<QString>& source() const { return source_; }
    GuiTask task() const { return task_; }
    std::uint64_t generation() const { return generation_.current(); }

    // A grid cell: for now this closes the previous preview and names the sheet "<table>.<column>";
    // fetching by row identity arrives with the preview subsystem.
    void load(const QString& databasePath, const TableSchema& schema, const DatabaseRow& row, const QString& column);
    // A query result cell: shows the executor's preview of the cell at `row`, `column`.
    // Failures appear in `error`, never at the caller.
    void loadQuery(QueryExecutor& executor, std::int64_t row, int column, const QString& title,
                   const std::optional<QString>& source);
    // Stops the running load and clears the preview, the error and `busy`; `title` and `source`
    // stay. Never fails.
    void close() override;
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

private:
    GuiTask queryTask(CancellationToken token, QFuture<CellPreview> pending, std::uint64_t loadGeneration);

    const std::shared_ptr<PluginManager> plugins_;
    QString title_ = QStringLiteral("Cell Preview");
    bool busy_ = false;
    std::optional<CellPreview> preview_;
    std::optional<QString> error_;
    std::optional<QString> source_;
    GuiTask task_;
    GenerationGuard generation_;
    CellPreviewService service_; // last: waits for its running job before the rest goes
};

} // namespace orvik
