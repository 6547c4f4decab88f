#pragma once

#include <QString>
#include <QWidget>

class QToolButton;

namespace orvik {

// A titled group whose body shows only while its arrow button is checked (collapsed at first).
class CollapsibleGroup : public QWidget {
    Q_OBJECT
public:
    explicit CollapsibleGroup(QWidget* body, QWidget* parent = nullptr);

    QToolButton* toggle() const { return toggle_; }
    QWidget* body() const { return body_; }
    void setTitle(const QString& title);
    bool expanded() const;
    void setExpanded(bool expanded);

private:
    QToolButton* toggle_ = nullptr;
    QWidget* body_ = nullptr;
};

} // namespace orvik
