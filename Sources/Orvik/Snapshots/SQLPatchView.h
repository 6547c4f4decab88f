#pragma once

#include "OrvikCore/Snapshots/PatchSQL.h"

#include <QDialog>
#include <QPointer>
#include <QString>

class QFileDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvik {

// The sheet over the comparison sheet that shows a guarded SQL patch and saves it to a new ".sql"
// file. It never runs the patch and never replaces an existing file.
class SQLPatchView : public QDialog {
    Q_OBJECT
public:
    explicit SQLPatchView(const SQLPatch& patch, QWidget* parent = nullptr);
    ~SQLPatchView() override;

    const SQLPatch& patch() const { return patch_; }
    // The result line of the last save; empty until the first one.
    QString status() const;

    // Parts, for tests and accessibility.
    QLabel* titleLabel() const { return title_; }
    QLabel* countLabel() const { return count_; }
    QPlainTextEdit* textView() const { return text_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* saveButton() const { return save_; }
    // The save panel while it is open.
    QFileDialog* savePanel() const;

    // Opens the save panel; the chosen file is written by saveTo.
    void save();
    // Writes the patch text as UTF-8 to `path`, which must end in ".sql" (any case) and must not
    // exist yet; the result is shown on the status line.
    void saveTo(const QString& path);

private:
    SQLPatch patch_;
    QLabel* title_ = nullptr;
    QLabel* count_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* save_ = nullptr;
    QPointer<QFileDialog> savePanel_;
};

} // namespace orvik
