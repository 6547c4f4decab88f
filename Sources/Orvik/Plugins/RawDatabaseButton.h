#pragma once

#include <QPushButton>

#include <functional>

namespace orvik {

// "View Raw Database": the button of a plugin sheet that leaves it for the plain database view.
// The sheet that holds it presses it on Escape (from its `reject()`), so Escape always leads back
// to the raw database. A click, or `press()`, calls the current action.
class RawDatabaseButton : public QPushButton {
    Q_OBJECT
public:
    explicit RawDatabaseButton(std::function<void()> action, QWidget* parent = nullptr);

    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void press();

private:
    std::function<void()> action_;
};

} // namespace orvik
