#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class QMessageBox;

namespace orvik {

class GuidedChangeModel;

// What the clean-up and CSV reconcile sheets share: neither can be dismissed while the model
// works (Escape, closing), and saving asks first, committing only through "Create Snapshot and
// Save".
class GuidedChangeSheet : public QDialog {
    Q_OBJECT
public:
    GuidedChangeSheet(GuidedChangeModel& model, QWidget* parent);

    // The save confirmation while it is shown.
    QMessageBox* confirmation() const { return confirmation_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Shows the save confirmation (once at a time) with this question and explanation.
    void confirmSave(const QString& question, const QString& explanation);

    GuidedChangeModel& model_;

private:
    QPointer<QMessageBox> confirmation_;
};

} // namespace orvik
