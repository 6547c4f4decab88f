#pragma once

#include <QPushButton>
#include <QString>

namespace orvik {

// The button a plugin page shows in place of an alert component: labelled with the alert's title,
// it keeps its natural width, and a click shows the alert's message in a window-modal alert on
// its window (headline the title, body the message, one "OK"). A click does nothing while the
// button is not in a shown window or that window already has a window-modal dialog on screen.
class PluginNoticeButton : public QPushButton {
    Q_OBJECT
public:
    PluginNoticeButton(const QString& title, const QString& message, QWidget* parent = nullptr);

    QString title() const { return title_; }
    QString message() const { return message_; }
    // The component's latest title and message; the next click shows these.
    void setNotice(const QString& title, const QString& message);

    // Shows the alert, unless the button's window cannot take one now. Returns whether it did.
    bool showNotice();

private:
    QString title_;
    QString message_;
};

} // namespace orvik
