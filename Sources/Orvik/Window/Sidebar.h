#pragma once

#include <QWidget>

class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvik {

class Workspace;

// The sidebar of a database window: the file's tables and views in two sections, a "Find table"
// field that narrows both, and each object's context menu. Its selection follows the
// workspace's selected object, and choosing a row selects that object.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumSidebarWidth = 160;
    static constexpr int preferredSidebarWidth = 210;

    explicit Sidebar(Workspace& model, QWidget* parent = nullptr);

    QLineEdit* findField() const { return find_; }
    QTreeWidget* list() const { return list_; }
    // The names the list shows now under "Tables" or "Views".
    QStringList shownNames(const QString& kind) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void colourHeaders();
    void rebuild();
    void applyFilter();
    void showSelected();
    void choose();
    void showMenu(const QPoint& position);

    Workspace& model_;
    QLineEdit* find_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QTreeWidgetItem* tables_ = nullptr;
    QTreeWidgetItem* views_ = nullptr;
    bool following_ = false; // the list is being set from the workspace, not by the user
};

} // namespace orvik
