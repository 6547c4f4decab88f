#pragma once

#include <QWidget>

namespace orvik {

class Workspace;

// The black capsule of the toolbar that tells at a glance whether the window is loading,
// read-only, editable or showing a snapshot, and how many filters narrow the table.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    static constexpr int pillWidth = 172;
    static constexpr int pillHeight = 28;

    explicit StatusPill(Workspace& model, QWidget* parent = nullptr);

    // "Loading…", "Snapshot · Read Only", "Editing" or "Read Only".
    QString stateText() const;
    // "1 filter", "3 filters"; empty when no filter is active.
    QString filterText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reflectModel();

    Workspace& model_;
};

} // namespace orvik
