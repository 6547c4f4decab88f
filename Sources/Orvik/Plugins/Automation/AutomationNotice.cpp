/*
 * Shows how many automation rules wait to be started and offers a button to open them. The model's
 * changed signal runs refresh(), which reads the pending list again and sets both the text and the
 * visibility, so the notice keeps no count of its own.
 */
#include "Orvik/Plugins/Automation/AutomationNotice.h"

#include "Orvik/Kit/Divider.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

PluginAutomationNotice::PluginAutomationNotice(PluginAutomationModel& model, std::function<void()> open,
                                               QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("automationNotice"));
    setFont(captionFont(font()));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(7, 7, 7, 7);
    row->setSpacing(10);
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    row->addWidget(message_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    review_ = new QPushButton(QStringLiteral("Review"), this);
    review_->setAutoDefault(false);
    connect(review_, &QPushButton::clicked, this, [open = std::move(open)] {
        if (open)
            open();
    });
    row->addWidget(review_, 0, Qt::AlignVCenter);
    outer->addLayout(row);

    outer->addWidget(divider(this));

    // The direct call sets the first state, since the signal only reports later changes.
    connect(&model_, &PluginAutomationModel::changed, this, &PluginAutomationNotice::refresh);
    refresh();
}

// One pending rule gives "1 automation rule is ready. No jobs have started."; other counts, 0
// included, take the plural.
QString PluginAutomationNotice::message(qsizetype pending) {
    return QString::number(pending) + QStringLiteral(" automation ") +
           (pending == 1 ? QStringLiteral("rule is") : QStringLiteral("rules are")) +
           QStringLiteral(" ready. No jobs have started.");
}

void PluginAutomationNotice::refresh() {
    // With nothing pending the text is still set, but the widget is hidden.
    const qsizetype pending = model_.inbox().pending.size();
    setVisible(pending > 0);
    message_->setText(message(pending));
}

} // namespace orvik
