#pragma once

#include <QDialog>

#include <functional>
#include <memory>

class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class PluginHistoryModel;
class SnapshotLease;
class SnapshotService;

// The plugin edit history sheet: what plugins wrote to the window's file, newest first, a page at
// a time, with the details of the selected entry and the opening of its recovery snapshot. It
// reads only; nothing here undoes a write.
class PluginHistoryView : public QDialog {
    Q_OBJECT
public:
    using OpenSnapshot = std::function<void(std::shared_ptr<SnapshotLease>)>;

    // `openSnapshot` shows a leased snapshot read-only in a new tab; recovery snapshots are opened
    // in `snapshots`.
    PluginHistoryView(PluginHistoryModel& model, std::shared_ptr<SnapshotService> snapshots, OpenSnapshot openSnapshot,
                      QWidget* parent = nullptr);

    // Parts, for tests. Rows carry their entry's id (Qt::UserRole).
    QListWidget* list() const { return list_; }
    QPushButton* latestButton() const { return latest_; }
    QPushButton* olderButton() const { return older_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* doneButton() const { return done_; }
    QLabel* emptyLabel() const { return empty_; }
    QLabel* rowsLabel() const { return rows_; }
    QLabel* sourceWarning() const { return sourceWarning_; }
    QLabel* outcomeWarning() const { return outcomeWarning_; }
    QLabel* noSnapshotLabel() const { return noSnapshot_; }
    QLabel* errorLabel() const { return error_; }

    // Escape and "Done": the model closes with the sheet.
    void reject() override;

    // The label of a stored outcome as a row shows it.
    static QString outcomeLabel(const QString& outcome);

private:
    // The steps that build the sheet, top to bottom; each keeps the widgets that the display and
    // the tests need.
    QHBoxLayout* buildControls();
    void buildList(QVBoxLayout* layout);
    QWidget* buildDetails();
    void connectModel();

    void rebuildList();
    void followSelection();
    void update();
    void openRecovery();

    PluginHistoryModel& model_;
    const std::shared_ptr<SnapshotService> snapshots_;
    const OpenSnapshot openSnapshot_;
    bool syncing_ = false;

    QPushButton* latest_ = nullptr;
    QPushButton* older_ = nullptr;
    QWidget* indicator_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* details_ = nullptr;
    QLabel* rows_ = nullptr;
    QLabel* sourceWarning_ = nullptr;
    QLabel* outcomeWarning_ = nullptr;
    QLabel* noSnapshot_ = nullptr;
    QPushButton* open_ = nullptr;
    QLabel* openNote_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace orvik
