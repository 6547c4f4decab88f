/*
 * Shows SQL with added direction marks while copying the SQL without them. Both widgets keep the
 * IsolatedSQL they display, turn a selection in the document into a range of its text, and ask
 * original() for what stands behind that range. The kept value and the displayed text must
 * therefore change together, which setShown does.
 */
#include "Orvik/Kit/SQLTextLabel.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextCursor>

#include <utility>

namespace orvik {

SQLTextLabel::SQLTextLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void SQLTextLabel::setSQL(const QString& sql) { setShown(isolatedSQL(sql)); }

void SQLTextLabel::setShown(IsolatedSQL shown) {
    shown_ = std::move(shown);
    sql_ = shown_.original(0, shown_.text.size());
    setText(shown_.text);
}

namespace {

// The index in `text` of the cursor position `position`: the document of a label or a text area
// reads a carriage return and line feed as one line break.
qsizetype indexAt(const QString& text, qsizetype position) {
    // Steps one cursor position at a time, taking a CR LF pair as one step over two characters: in
    // "a\r\nb" position 2 gives index 3. A position past the end gives the text's size.
    qsizetype index = 0;
    for (qsizetype at = 0; at < position && index < text.size(); ++at)
        index += text[index] == u'\r' && index + 1 < text.size() && text[index + 1] == u'\n' ? 2 : 1;
    return index;
}

} // namespace

QString SQLTextLabel::selectedSQL() const {
    const int start = selectionStart();
    // QLabel reports -1 when nothing is selected.
    if (start < 0)
        return {};
    const qsizetype begin = indexAt(shown_.text, start);
    // The selected text's size counts document positions, so the end is converted from its own
    // position rather than added to begin.
    return shown_.original(begin, indexAt(shown_.text, start + selectedText().size()) - begin);
}

void SQLTextLabel::copy() const {
    const QString selected = selectedSQL();
    // An empty selection leaves the clipboard's contents alone.
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
}

// Selection lengths count a CR LF pair once, so "a\r\nb" needs 3, not its 4 characters.
void SQLTextLabel::selectAll() { setSelection(0, int(text().size() - text().count(QStringLiteral("\r\n")))); }

void SQLTextLabel::keyPressEvent(QKeyEvent* event) {
    // Handled before QLabel sees the key, since its own copy would take the displayed text, marks
    // included.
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

SQLTextArea::SQLTextArea(QWidget* parent) : QPlainTextEdit(parent) { setReadOnly(true); }

void SQLTextArea::setShown(IsolatedSQL shown) {
    shown_ = std::move(shown);
    setPlainText(shown_.text);
}

QMimeData* SQLTextArea::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    const qsizetype begin = indexAt(shown_.text, cursor.selectionStart());
    auto* data = new QMimeData;
    // Without a selection both ends are equal and the range is empty. Just plain text is offered,
    // so no other format carries the marks along.
    data->setText(shown_.original(begin, indexAt(shown_.text, cursor.selectionEnd()) - begin));
    return data;
}

} // namespace orvik
