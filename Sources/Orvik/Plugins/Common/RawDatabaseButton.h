#pragma once

#include <QPushButton>

#include <functional>

namespace orvik {

// "View Raw Database": the way back from a plugin panel to the plain table browser, placed in the
// headers of the workspaces panel and the automation sheet. Its owner supplies what a press does
// and may replace it at any time; a sheet holding the button makes Escape press it by calling
// `press()` from its reject().
class RawDatabaseButton : public QPushButton {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    explicit RawDatabaseButton(Action action = {}, QWidget* parent = nullptr);

    void setAction(Action action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // Runs the current action; nothing without one.
    void press();

private:
    Action action_;
};

} // namespace orvik
