#pragma once

class QWidget;

namespace orvik {

// Whether the top-level window of `widget` has a window-modal dialog of its own on screen (a sheet
// such as a file dialog or an alert): then a control inside it must not open another one.
bool hasVisibleWindowModalDialog(const QWidget* widget);

} // namespace orvik
