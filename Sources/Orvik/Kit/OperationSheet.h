#pragma once

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace orvik {

// A window-modal sheet about the window's file that runs one operation at a time (Snapshots, What
// Changed?). It is headed by its title over the file's name (`fileSheetHeader`) and keeps the
// lines that tell of its operation: the busy row (a progress bar, the running status and
// "Cancel"), shown while the operation runs; the status of what last finished, shown while
// nothing runs; and the error line.
class OperationSheet : public QDialog {
    Q_OBJECT
public:
    ~OperationSheet() override;

    // Parts, for tests and accessibility.
    QLabel* titleLabel() const { return title_; }
    QLabel* fileLabel() const { return file_; }
    QWidget* busyRow() const { return busyRow_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* busyStatusLabel() const { return busyStatus_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }

protected:
    // Titles the sheet `title` and heads its column with it; the file's line is named
    // `fileObjectName`.
    OperationSheet(const QString& title, const QString& fileObjectName, QWidget* parent);

    // The sheet's column, below its head.
    QVBoxLayout* column() const { return column_; }
    // Adds the busy row, its bar `barWidth` wide, then the status and the error line, named
    // `statusName` and `errorName`, to the column.
    void addOperationLines(int barWidth, const QString& statusName, const QString& errorName);
    // Shows the operation's state: whether it runs, its progress from 0 to 1 (none is
    // indeterminate), its status and its failure.
    void showOperation(bool busy, const std::optional<double>& progress, const QString& status,
                       const std::optional<QString>& error);

private:
    QVBoxLayout* column_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* file_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* busyStatus_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
};

} // namespace orvik
