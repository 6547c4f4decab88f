#include "Orvik/Plugins/Common/RawDatabaseButton.h"

namespace orvik {

RawDatabaseButton::RawDatabaseButton(Action action, QWidget* parent)
    : QPushButton(QStringLiteral("View Raw Database"), parent), action_(std::move(action)) {
    setObjectName(QStringLiteral("viewRawDatabase"));
    setAccessibleName(QStringLiteral("View Raw Database"));
    // Return stays with the sheet's own default button.
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, &RawDatabaseButton::press);
}

void RawDatabaseButton::press() {
    // A copy: the action may replace itself, or close the sheet holding this button.
    const Action action = action_;
    if (action)
        action();
}

} // namespace orvik
