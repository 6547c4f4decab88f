#pragma once

#include "OrvikCore/Document/DatabaseSession.h"

#include <QDialog>
#include <QList>
#include <QStringList>

#include <utility>

class QGridLayout;
class QLabel;
class QPushButton;

namespace orvik {

class DatabaseInfoModel;
class OpenDatabase;

// The database information sheet: the file's name, then while the model is busy a progress
// line, after a failure its message, and after an inspection the facts grid with its notes;
// "Refresh" and "Done" below. "Done", Return, Escape and closing the window all clear the
// model's sheet flag and cancel the model. The "Editing" row follows the window's lock live; every
// other value is the inspection's snapshot.
class DatabaseInfoView : public QDialog {
    Q_OBJECT
public:
    DatabaseInfoView(OpenDatabase& database, DatabaseInfoModel& model, QWidget* parent = nullptr);
    ~DatabaseInfoView() override;

    DatabaseInfoModel& model() const { return model_; }

    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* doneButton() const { return done_; }
    // The labels of the facts grid in order; empty while no result is shown.
    QStringList rowLabels() const;
    // The value beside `label` in the facts grid; empty when there is no such row shown.
    QString value(const QString& label) const;
    // The progress line or the error message, whichever is shown; empty otherwise.
    QString statusText() const;
    // The notes under the grid that are shown.
    QStringList notes() const;

    // How the sheet writes a file's size.
    static QString fileSizeText(const FileObservation& observation);

    void reject() override; // Escape and the window's close button: the same as "Done"

private:
    // Sets the value of the facts grid's row `label`, adding the row when it is new.
    void row(const QString& label, const QString& value);
    void dismiss();
    void refreshContent();
    void updateEditing();
    QString editingText() const;

    OpenDatabase& database_;
    DatabaseInfoModel& model_;
    QLabel* fileName_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QLabel* busyText_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* facts_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QList<std::pair<QLabel*, QLabel*>> rows_; // label, value
    QLabel* declarationsNote_ = nullptr;
    QLabel* incompleteNote_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* done_ = nullptr;
    bool dismissing_ = false;
};

} // namespace orvik
