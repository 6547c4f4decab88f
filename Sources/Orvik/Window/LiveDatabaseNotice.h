#pragma once

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QToolButton;

namespace orvik {

class LiveDatabaseModel;
class Workspace;

// The banner at the top of a database window that tells what the window's live-database watch
// saw: a changed file (with "Refresh"), a replaced one (with "Reopen Read Only"), companion files
// that cannot be watched, and a "WAL" button that opens a small report on the journal files. It
// takes no space while there is nothing to tell.
class LiveDatabaseNotice : public QWidget {
    Q_OBJECT
public:
    explicit LiveDatabaseNotice(Workspace& workspace, QWidget* parent = nullptr);
    ~LiveDatabaseNotice() override;

    // Whether the notice has content now (it is hidden otherwise).
    bool hasContent() const;

    QToolButton* walButton() const { return wal_; }
    // The message of the row; empty when none is shown.
    QString message() const;
    // "Refresh" or "Reopen Read Only"; hidden unless the file changed.
    QPushButton* actionButton() const { return action_; }

    // The details popover hanging from the "WAL" button.
    bool detailsShown() const { return details_; }
    void setDetailsShown(bool shown);
    QFrame* detailsPopover() const { return popover_; }
    // The lines of the popover, in order, as they read now.
    QStringList detailsLines() const;
    QPushButton* createSnapshotButton() const { return createSnapshot_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPopover();
    void refresh();
    void refreshPopover();
    void createSnapshot();

    Workspace& workspace_;
    LiveDatabaseModel& model_;
    bool details_ = false;
    QWidget* row_ = nullptr;
    QToolButton* wal_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* action_ = nullptr;
    QFrame* popover_ = nullptr;
    QLabel* walSize_ = nullptr;
    QLabel* shm_ = nullptr;
    QLabel* lastChange_ = nullptr;
    QLabel* caution_ = nullptr;
    QPushButton* createSnapshot_ = nullptr;
};

} // namespace orvik
