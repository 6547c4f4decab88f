#pragma once

#include <QDialog>

class QPushButton;

namespace orvik {

// The sheet of a panel whose own view this build does not have yet: it names the panel, says
// what it is for, and closes with its one button.
class StandInSheet : public QDialog {
    Q_OBJECT
public:
    StandInSheet(const QString& title, const QString& description, QWidget* parent = nullptr);

    QPushButton* closeButton() const { return close_; }

private:
    QPushButton* close_ = nullptr;
};

} // namespace orvik
