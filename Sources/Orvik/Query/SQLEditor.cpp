/*
 * Provides the SQL text editor and its keyword colouring, and keeps the text in step with the
 * QueryModel in both directions. Typing reaches the model through textChanged, and the model's own
 * changes come back through modelChanged(); a flag and a text comparison keep the two from echoing
 * each other. The editor also gives the model a callback that returns the SQL to run, while
 * Ctrl+Return merely emits a request that the owner connects.
 */
#include "Orvik/Query/SQLEditor.h"

#include "Orvik/Query/QueryModel.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QRegularExpression>

namespace orvik {

namespace {

// A purple that stands 4.5:1 from the editor's base, light or dark.
QColor keywordColour(const QPalette& palette) {
    // Lightness runs from 0 to 1: a base of 0x20 in each channel gives about 0.13, counts as dark
    // and gets the lighter purple.
    const bool dark = palette.color(QPalette::Base).lightnessF() < 0.5;
    return dark ? QColor(0xd0, 0x8b, 0xf5) : QColor(0x9b, 0x3d, 0xc8);
}

} // namespace

const QStringList& SQLHighlighter::keywords() {
    static const QStringList words{
        QStringLiteral("SELECT"), QStringLiteral("FROM"),     QStringLiteral("WHERE"),  QStringLiteral("ORDER"),
        QStringLiteral("BY"),     QStringLiteral("GROUP"),    QStringLiteral("HAVING"), QStringLiteral("LIMIT"),
        QStringLiteral("OFFSET"), QStringLiteral("INSERT"),   QStringLiteral("INTO"),   QStringLiteral("VALUES"),
        QStringLiteral("UPDATE"), QStringLiteral("SET"),      QStringLiteral("DELETE"), QStringLiteral("CREATE"),
        QStringLiteral("TABLE"),  QStringLiteral("INDEX"),    QStringLiteral("DROP"),   QStringLiteral("ALTER"),
        QStringLiteral("JOIN"),   QStringLiteral("LEFT"),     QStringLiteral("RIGHT"),  QStringLiteral("INNER"),
        QStringLiteral("ON"),     QStringLiteral("AS"),       QStringLiteral("AND"),    QStringLiteral("OR"),
        QStringLiteral("NOT"),    QStringLiteral("NULL"),     QStringLiteral("IS"),     QStringLiteral("CASE"),
        QStringLiteral("WHEN"),   QStringLiteral("THEN"),     QStringLiteral("ELSE"),   QStringLiteral("END"),
        QStringLiteral("DISTINCT"), QStringLiteral("UNION"),  QStringLiteral("WITH"),   QStringLiteral("ASC"),
        QStringLiteral("DESC"),   QStringLiteral("BEGIN"),    QStringLiteral("COMMIT"), QStringLiteral("ROLLBACK")};
    return words;
}

// The words are joined into one alternation between word boundaries, so ORDER is coloured in any
// case but not inside BORDER or order_id, where the underscore counts as a letter.
SQLHighlighter::SQLHighlighter(QTextDocument* document)
    : QSyntaxHighlighter(document),
      expression_(QStringLiteral("\\b(%1)\\b").arg(keywords().join(QLatin1Char('|'))),
                  QRegularExpression::CaseInsensitiveOption) {
    // A document has no palette of its own, so the application's serves until the editor reports a
    // palette change.
    keywordFormat_.setForeground(keywordColour(QGuiApplication::palette()));
}

void SQLHighlighter::setKeywordColour(const QColor& colour) {
    // Rehighlighting runs over the whole document, so an unchanged colour skips it.
    if (keywordFormat_.foreground().color() == colour)
        return;
    keywordFormat_.setForeground(colour);
    rehighlight();
}

void SQLHighlighter::highlightBlock(const QString& text) {
    // Keywords are coloured wherever they stand, string literals and comments included; the rest
    // keeps the editor's own text colour.
    if (!expression_.isValid())
        return;
    // Match positions count from the start of the block, which is what setFormat() expects.
    for (auto matches = expression_.globalMatch(text); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        setFormat(static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedLength()), keywordFormat_);
    }
}

SQLEditor::SQLEditor(QueryModel& model, QWidget* parent)
    : QPlainTextEdit(parent), model_(&model), highlighter_(new SQLHighlighter(document())) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(13);
    font.setWeight(QFont::Normal);
    setFont(font);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab types a tab character instead of moving the focus.
    setTabChangesFocus(false);
    setAccessibleName(QStringLiteral("SQL editor"));
    setMinimumHeight(minimumEditorHeight);
    setMaximumHeight(maximumEditorHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The text is loaded before textChanged is connected, so the first fill is not sent back to
    // the model.
    setPlainText(model.sql());

    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!updating_ && model_)
            model_->setSql(toPlainText());
    });
    connect(&model, &QueryModel::sqlChanged, this, &SQLEditor::modelChanged);

    const QPointer<SQLEditor> self(this);
    // The model can call this after the editor is gone and then gets an empty string.
    model.selectedSQL = [self] {
        if (!self)
            return QString();
        const QTextCursor cursor = self->textCursor();
        if (cursor.hasSelection()) {
            // The selection uses U+2029 between paragraphs; the model runs plain newlines.
            QString selected = cursor.selectedText();
            selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
            selected.replace(QChar::LineSeparator, QLatin1Char('\n'));
            return selected;
        }
        return self->toPlainText();
    };
}

SQLEditor::~SQLEditor() = default;

// Only the height is replaced: the preferred 160 lies between the fixed limits of 110 and 240.
QSize SQLEditor::sizeHint() const { return {QPlainTextEdit::sizeHint().width(), idealEditorHeight}; }

void SQLEditor::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Return runs instead of breaking the line, wherever the cursor stands.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        Q_EMIT runRequested();
        // Returning without the base handler keeps the line break out of the text. Other modifiers
        // do not matter as long as Ctrl is held.
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void SQLEditor::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        highlighter_->setKeywordColour(keywordColour(palette()));
}

// The model's signal can answer the user's own typing. The comparison stops there, because
// setPlainText() would move the cursor to the start and drop the undo history.
void SQLEditor::modelChanged() {
    if (!model_ || toPlainText() == model_->sql())
        return;
    // setPlainText() emits textChanged before it returns; the flag stops that signal from writing
    // the text back.
    updating_ = true;
    setPlainText(model_->sql());
    updating_ = false;
}

} // namespace orvik
