#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace orvik {

class TransferModel;

// The window's transfer status bar: the model's status line, and a Cancel button while a
// transfer runs. Hidden while the status is empty.
class TransferStatus : public QWidget {
    Q_OBJECT
public:
    explicit TransferStatus(TransferModel& model, QWidget* parent = nullptr);

    QLabel* statusLabel() const { return label_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    TransferModel& model_;
    QLabel* label_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace orvik
