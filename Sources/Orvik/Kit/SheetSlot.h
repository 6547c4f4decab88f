#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

namespace orvik {

// The sheet a view shows while a flag of its model is set; the view calls `follow` with the flag
// whenever it changes. A set flag makes the sheet with `make` (a window-modal dialog) and opens it
// with `open()`, once; a cleared flag closes the sheet, deletes it later and runs `dismissed`.
// Closing the sheet in any other way (its buttons, Escape) runs `closed`, which clears the flag,
// and the flag's change then lets the sheet go as above; a sheet still held after `closed` (its
// flag stayed set) is deleted without `dismissed`, so the next set flag opens a fresh one.
// Connections run in `host`'s context; the slot's going cuts the sheet's connections to `host`, so
// nothing reaches a view that is going away. It does not move once made.
class SheetSlot {
public:
    SheetSlot(QObject* host, std::function<QDialog*()> make, std::function<void()> closed,
              std::function<void()> dismissed = {});
    ~SheetSlot();
    SheetSlot(const SheetSlot&) = delete;
    SheetSlot& operator=(const SheetSlot&) = delete;

    void follow(bool shown);
    // The sheet on screen, or nullptr.
    QDialog* sheet() const { return sheet_; }

private:
    void finished(QDialog* sheet);

    QObject* host_;
    std::function<QDialog*()> make_;
    std::function<void()> closed_;
    std::function<void()> dismissed_;
    QPointer<QDialog> sheet_;
};

} // namespace orvik
