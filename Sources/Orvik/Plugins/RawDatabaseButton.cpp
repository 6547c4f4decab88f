/*
 * A push button whose click and direct `press()` both run one stored, replaceable callback.
 */
#include "Orvik/Plugins/RawDatabaseButton.h"

namespace orvik {

RawDatabaseButton::RawDatabaseButton(std::function<void()> action, QWidget* parent)
    : QPushButton(QStringLiteral("View Raw Database"), parent), action_(std::move(action)) {
    setObjectName(QStringLiteral("viewRawDatabase"));
    setAccessibleName(QStringLiteral("View Raw Database"));
    // Keeps Enter in a dialog from pressing this button as its default.
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, &RawDatabaseButton::press);
}

void RawDatabaseButton::press() {
    if (action_)
        action_();
}

} // namespace orvik
