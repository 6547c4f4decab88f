#include "Orvik/Transfer/GuidedChangeSheet.h"

#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>

namespace orvik {

GuidedChangeSheet::GuidedChangeSheet(GuidedChangeModel& model, QWidget* parent) : QDialog(parent), model_(model) {}

void GuidedChangeSheet::confirmSave(const QString& question, const QString& explanation) {
    if (confirmation_)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, question, question, QMessageBox::NoButton, this);
    box->setInformativeText(explanation);
    QPushButton* save = box->addButton(QStringLiteral("Create Snapshot and Save"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, save](QAbstractButton* clicked) {
        if (clicked == save)
            model_.commit();
    });
    confirmation_ = box;
    box->open();
}

void GuidedChangeSheet::reject() {
    // Escape must not leave a preview or a save running without its sheet.
    if (model_.busy())
        return;
    QDialog::reject();
}

void GuidedChangeSheet::closeEvent(QCloseEvent* event) {
    if (model_.busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace orvik
