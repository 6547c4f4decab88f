#pragma once

#include "Orvik/Kit/SheetSlot.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace orvik {

class QueryModel;
class QueryResultGrid;
class SQLEditor;

// The content of Query mode: the SQL editor on top, a bar with Run (Ctrl+Return), Cancel, the
// statement history and the status line, and the result grid below; a cell preview sheet opens
// over it while the model shows a preview.
class QueryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int historyTitleLength = 80;

    explicit QueryView(QueryModel& model, QWidget* parent = nullptr);
    ~QueryView() override;

    SQLEditor& editor() { return *editor_; }
    QueryResultGrid& grid() { return *grid_; }
    QPushButton& runButton() { return *run_; }
    QPushButton& cancelButton() { return *cancel_; }
    QToolButton& historyButton() { return *history_; }
    QLabel& statusLabel() { return *status_; }
    // Rebuilt from the model's history each time it is about to show.
    QMenu& historyMenu() { return *historyMenu_; }

private:
    void rebuildHistoryMenu();
    void updateStatus();
    void followPreview();

    QPointer<QueryModel> model_;
    SQLEditor* editor_;
    QPushButton* run_;
    QPushButton* cancel_;
    QToolButton* history_;
    QMenu* historyMenu_;
    QLabel* status_;
    QueryResultGrid* grid_;
    SheetSlot preview_;
};

} // namespace orvik
