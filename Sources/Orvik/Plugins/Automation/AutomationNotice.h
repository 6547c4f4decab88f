#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace orvik {

class PluginAutomationModel;

// The banner at the top of a database window that tells how many automation rules are waiting
// to be started ("2 automation rules are ready. No jobs have started."), with "Review", which
// opens the automation sheet. It takes no space while nothing is pending.
class PluginAutomationNotice : public QWidget {
    Q_OBJECT
public:
    PluginAutomationNotice(PluginAutomationModel& model, std::function<void()> open, QWidget* parent = nullptr);

    // The text the notice reads for `pending` rules.
    static QString message(qsizetype pending);

    QLabel* messageLabel() const { return message_; }
    QPushButton* reviewButton() const { return review_; }

private:
    void refresh();

    PluginAutomationModel& model_;
    QLabel* message_;
    QPushButton* review_;
};

} // namespace orvik
