#pragma once

#include "OrvikCore/Database/SQLText.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QString>

class QContextMenuEvent;
class QKeyEvent;

namespace orvik {

// A selectable label of SQL text from a file (a CREATE statement, a trigger's row), shown as
// isolatedSQL shows it so that a name's direction override cannot turn the statement after it
// around, and copied as the SQL itself: Copy, from its shortcut, its context menu or the Edit menu,
// puts the selected part of the statement on the clipboard without the marks the label adds.
class SQLTextLabel : public QLabel {
    Q_OBJECT
public:
    explicit SQLTextLabel(QWidget* parent = nullptr);

    void setSQL(const QString& sql);
    // Shown text made of pieces (a name, then SQL), copied as what stands behind them.
    void setShown(IsolatedSQL shown);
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

// A read-only text area of SQL text shown as isolatedSQL shows it among other lines (a plugin's
// statements under review), whose copy and drag give the SQL without the marks added.
class SQLTextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit SQLTextArea(QWidget* parent = nullptr);

    void setShown(IsolatedSQL shown);

protected:
    QMimeData* createMimeDataFromSelection() const override;

private:
    IsolatedSQL shown_;
};

} // namespace orvik
