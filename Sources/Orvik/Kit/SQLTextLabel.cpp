#include "Orvik/Kit/SQLTextLabel.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

namespace orvik {

SQLTextLabel::SQLTextLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void SQLTextLabel::setSQL(const QString& sql) {
    sql_ = sql;
    shown_ = isolatedSQL(sql);
    setText(shown_.text);
}

QString SQLTextLabel::selectedSQL() const {
    const int start = selectionStart();
    return start < 0 ? QString() : shown_.original(start, selectedText().size());
}

void SQLTextLabel::copy() const {
    const QString selected = selectedSQL();
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
}

void SQLTextLabel::selectAll() { setSelection(0, int(text().size())); }

void SQLTextLabel::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void SQLTextLabel::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copying = menu.addAction(QStringLiteral("Copy"), this, &SQLTextLabel::copy);
    copying->setEnabled(hasSelectedText());
    menu.addAction(QStringLiteral("Select All"), this, &SQLTextLabel::selectAll);
    menu.exec(event->globalPos());
    event->accept();
}

} // namespace orvik
