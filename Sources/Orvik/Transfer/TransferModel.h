#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Transfer/FileTransfer.h"

#include <QObject>
#include <QPointer>

namespace orvik {

// Stand-in: holds only what the window needs until CSV import and export are built.
// The model of a window's imports and exports.
class TransferModel : public WindowFeature {
    Q_OBJECT
public:
    explicit TransferModel(QObject* parent = nullptr);
    ~TransferModel() override;

    FileTransfer& worker() { return worker_; }

    // Published: true while an import or export of the window runs.
    bool busy() const { return busy_; }
    void setBusy(bool value);

    // The running import or export; empty when idle.
    GuiTask task;
    // Weak back reference to the window model, set when a file has opened.
 
    // The import sheet is the feature's sheet. Work on the file stops when it closes or is
    // replaced.
    void close() override;
    void fileReplaced() override { close(); }
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task.finished(); }

Q_SIGNALS:
    void busyChanged();

private:
    FileTransfer worker_;
    bool busy_ = false;
};

} // namespace orvik
