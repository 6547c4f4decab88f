#pragma once

class QDialog;
class QWidget;

namespace orvik {

// Whether the top-level window of `widget` has a window-modal dialog of its own on screen (a sheet
// such as a file dialog or an alert): then a control inside it must not open another one.
bool hasVisibleWindowModalDialog(const QWidget* widget);

// Shows `dialog` as a sheet (window-modal, unless it was made application-modal) and waits in an
// event loop of its own until it is finished; answers its result. Unlike QDialog::exec(), hiding
// the dialog meanwhile does not end the wait: a window holds back the sheets of a tab in the
// background and shows them again, still asking, when the tab comes forward.
int execSheet(QDialog& dialog);

} // namespace orvik
