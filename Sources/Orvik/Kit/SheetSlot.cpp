/*
 * Keeps one dialog in step with a shown flag. follow opens or dismisses it for the host, and
 * finished handles a dialog that closed by itself.
 */
#include "Orvik/Kit/SheetSlot.h"

namespace orvik {

SheetSlot::SheetSlot(QObject* host, std::function<QDialog*()> make, std::function<void()> closed,
                     std::function<void()> dismissed)
    : host_(host), make_(std::move(make)), closed_(std::move(closed)), dismissed_(std::move(dismissed)) {}

SheetSlot::~SheetSlot() {
    if (sheet_)
        sheet_->disconnect(host_);
}

void SheetSlot::follow(bool shown) {
    if (shown) {
        if (sheet_)
            return;
        QDialog* sheet = make_();
        sheet_ = sheet;
        QObject::connect(sheet, &QDialog::finished, host_, [this, sheet] { finished(sheet); });
        sheet->open();
        return;
    }
    QDialog* sheet = sheet_;
    if (!sheet)
        return;
    // Cleared and disconnected before close(), whose finished signal would otherwise re-enter
    // finished() and run closed_ for a dismissal.
    sheet_ = nullptr;
    sheet->disconnect(host_);
    sheet->close();
    sheet->deleteLater();
    if (dismissed_)
        dismissed_();
}

void SheetSlot::finished(QDialog* sheet) {
    const QPointer<QObject> host(host_);
    // Tracked in a local because closed_ may destroy this slot, after which no member can be read.
    if (closed_)
        closed_();
    // The flag's change let the sheet go already (or took the host, and this slot, with it).
    if (!host || sheet_ != sheet)
        return;
    sheet_ = nullptr;
    sheet->disconnect(host_);
    sheet->deleteLater();
}

} // namespace orvik
