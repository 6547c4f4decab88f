#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Database/CSVStream.h"
#include "OrvikCore/Transfer/ExportFormat.h"
#include "OrvikCore/Transfer/FileTransfer.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class OpenDatabase;
class SnapshotService;

// What the transfer model and its sheet need of their window. The window model's access class
// implements it (the transfer folder cannot name the window model, which owns the transfer model).
class TransferWorkspace {
public:
    virtual WriteGate& gate() = 0;
    virtual OpenDatabase& database() = 0;
    // Ends the window's own query statement still being read, so that the import does not wait
    // for it; finishes once it has ended. Never fails.
    virtual QFuture<void> endOwnQuery() = 0;
    // Tells the window's automation that rows were imported into `table`.
    virtual void announceImport(const QString& table) = 0;
    virtual const std::optional<QString>& url() const = 0;
    virtual const std::optional<QString>& selected() const = 0;
    virtual const std::optional<TableSchema>& schema() const = 0;
    virtual const BrowseRequest& request() const = 0;
    // Reports a failure in the window; cancellations and interrupted statements stay silent.
    virtual void show(const std::exception_ptr& error) = 0;
    // Reads the objects and the browsed rows again.
    virtual void refresh() = 0;

protected:
    ~TransferWorkspace() = default;
};

// The model of a window's imports and exports: one at a time, on the window's transfer worker,
// with one line of status text for the status bar. Lives on the GUI thread. Failed
// preconditions make its operations return silently; failures of the worker go to the window.
class TransferModel : public WindowFeature {
    Q_OBJECT
public:
    // Its worker takes the recovery copies of risky imports in `snapshots`.
    explicit TransferModel(std::shared_ptr<SnapshotService> snapshots, QObject* parent = nullptr);
    ~TransferModel() override;

    FileTransfer& worker() { return worker_; }

    // Published: true while an import or export of the window runs.
    bool busy() const { return busy_; }
    void setBusy(bool value);
    // Published: the status line; empty hides the status bar. It keeps the outcome of the last
    // transfer until the next one starts.
    const QString& status() const { return status_; }
    void setStatus(const QString& value);

    // The running import or export; empty when idle.
    GuiTask task;
    // Weak reference to the window model, which must implement TransferWorkspace.
    QPointer<QObject> workspace;
    // Installed by the window: shows the save panel with the proposed file name and returns the
    // chosen path, or none when the user cancelled. Without it nothing is exported.
    std::function<std::optional<QString>(const QString& proposedName)> chooseDestination;

    // The window this model works for, while it exists.
    TransferWorkspace* window() const;

    // Exports the rows of `schema` (the window's selected object when none) in `format` to a
    // file the user chooses: the whole table when `all`, else the window's filtered and sorted
    // result, only the rows at `selectedIndices` when given. Does nothing while busy.
    void exportRows(ExportFormat format, bool all = false, std::optional<QSet<int>> selectedIndices = std::nullopt,
                    std::optional<TableSchema> schema = std::nullopt);
    // Exports the whole of `object` (not the window's filtered result) in `format`, once its
    // schema is read; a failure to read it goes to the window.
    void exportObject(const DatabaseObject& object, ExportFormat format);
    // Shows the import sheet, unless the window's write gate refuses writing now.
    void showImport();
    // Imports `source` into the table `table` (created when `create`, else the window's selected
    // table) under the window's write gate, holding the write until the import ends. Does
    // nothing while busy or while the gate refuses.
    void importCSV(const QString& source, const QString& table, bool create, const CSVOptions& options);
    // Stops the running transfer: it ends as a stopped one.
    void cancel();

    // The import sheet is the feature's sheet. Work on the file stops when it closes or is
    // replaced.
    void close() override;
    void fileReplaced() override { close(); }
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task.finished(); }

Q_SIGNALS:
    void busyChanged();
    void statusChanged();

private:
    GuiTask exportObjectTask(CancellationToken token, DatabaseObject object, ExportFormat format);
    GuiTask exportTask(CancellationToken token, QString database, TableSchema schema, BrowseRequest request,
                       std::optional<QSet<int>> selectedIndices, ExportFormat format, QString destination);
    GuiTask importTask(CancellationToken token, WriteTicket ticket, QString source, QString database, QString table,
                       std::optional<TableSchema> schema, CSVOptions options);
    // Forwards each count of the worker to the status line on the GUI thread, "<prefix>N rows…",
    // while this model exists.
    FileTransfer::Progress progress(const QString& prefix);

    FileTransfer worker_;
    bool busy_ = false;
    QString status_;
};

} // namespace orvik
