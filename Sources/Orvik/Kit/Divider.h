#pragma once

class QFrame;
class QWidget;

namespace orvik {

// The thin horizontal line in the palette's mid colour that sets apart the parts of a view, a
// notice or a bar.
QFrame* divider(QWidget* parent);

} // namespace orvik
