/*
 * Puts a body widget under an arrow button and ties its visibility to the button's checked state,
 * which is the only record of whether the group is open.
 */
#include "Orvik/Plugins/Common/CollapsibleGroup.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace orvik {

CollapsibleGroup::CollapsibleGroup(QWidget* body, QWidget* parent) : QWidget(parent), body_(body) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    toggle_ = new QToolButton(this);
    toggle_->setCheckable(true);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_->setArrowType(Qt::RightArrow);
    toggle_->setAutoRaise(true);
    layout->addWidget(toggle_);
    body_->setParent(this);
    // Hidden by hand, because toggled isn't emitted for the button's initial unchecked state.
    body_->setVisible(false);
    layout->addWidget(body_);
    // toggled follows clicks and setExpanded() alike, so both paths end here.
    connect(toggle_, &QToolButton::toggled, this, [this](bool on) {
        toggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        body_->setVisible(on);
    });
}

void CollapsibleGroup::setTitle(const QString& title) { toggle_->setText(title); }
bool CollapsibleGroup::expanded() const { return toggle_->isChecked(); }
void CollapsibleGroup::setExpanded(bool expanded) { toggle_->setChecked(expanded); }

} // namespace orvik
