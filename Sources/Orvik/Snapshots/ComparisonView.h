#pragma once

#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QDialog>
#include <QList>

#include <memory>
#include <optional>

namespace orvik {

class ComparisonModel;
class SnapshotService;

// The sheet in which two snapshots of one database are compared: the per-table results, the
// change rows of the selected table page by page, the values of the selected row, and the rows
// ticked for a guarded SQL patch. Without a prepared pair the user picks Before and After and
// presses Compare; with one ("What Changed?") the comparison starts as soon as the sheet opens.
// The sheet owns its model; Done and any other way of closing it close the model.
class ComparisonView : public QDialog {
    Q_OBJECT
public:
    // `snapshots` fills both pickers in the order given: the first is preselected as After, the
    // second as Before.
    ComparisonView(QList<Snapshot> snapshots, std::shared_ptr<SnapshotService> service,
                   std::optional<PreparedSnapshotComparison> prepared, QWidget* parent = nullptr);
    ~ComparisonView() override;

    ComparisonModel& model() const { return *model_; }

private:
    QList<Snapshot> snapshots_;
    std::optional<PreparedSnapshotComparison> prepared_;
    std::unique_ptr<ComparisonModel> model_;
};

} // namespace orvik
