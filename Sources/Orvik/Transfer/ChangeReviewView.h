#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class GuidedChangeModel;

// The guided change model's review block: the counts, the reviewed columns and the first
// changes (before and after), then the status line and, when there is one, the error in red.
// Follows the model as it changes.
class ChangeReviewView : public QWidget {
    Q_OBJECT
public:
    explicit ChangeReviewView(GuidedChangeModel& model, QWidget* parent = nullptr);

    QLabel* summaryLabel() const { return summary_; }
    QScrollArea* changesArea() const { return scroll_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    // The lines of the changes block, one per line, as shown.
    QString changesText() const;

private:
    void showReview();
    void showStatus();

    GuidedChangeModel& model_;
    QLabel* summary_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* lines_ = nullptr;
    QVBoxLayout* linesLayout_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
};

} // namespace orvik
