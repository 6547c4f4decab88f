#pragma once

#include "OrvikCore/Database/SQLText.h"

#include <QLabel>
#include <QString>

class QContextMenuEvent;
class QKeyEvent;

namespace orvik {

// A selectable label of SQL text from a file (a CREATE statement), shown as isolatedSQL shows it so
// that a name's direction override cannot turn the statement after it around, and copied as the
// SQL itself: Copy, from its shortcut, its context menu or the Edit menu, puts the selected part of
// the statement on the clipboard without the marks the label adds.
class SQLTextLabel : public QLabel {
    Q_OBJECT
public:
    explicit SQLTextLabel(QWidget* parent = nullptr);

    void setSQL(const QString& sql);
    const QString& sql() const { return sql_; }
    // The SQL behind the selection, empty without one.
    QString selectedSQL() const;

public Q_SLOTS:
    void copy() const;
    void selectAll();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QString sql_;
    IsolatedSQL shown_;
};

} // namespace orvik
