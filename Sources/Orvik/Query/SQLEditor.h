#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTextCharFormat>
#include <QSyntaxHighlighter>

namespace orvik {

class QueryModel;

// Colours SQL keywords. QSyntaxHighlighter calls highlightBlock only for the blocks an edit
// touched, so typing never recolours the whole document.
class SQLHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit SQLHighlighter(QTextDocument* document);

    static const QStringList& keywords();
    // Colours the keywords anew when the colour differs.
    void setKeywordColour(const QColor& colour);

protected:
    void highlightBlock(const QString& text) override;

private:
    QRegularExpression expression_;
    QTextCharFormat keywordFormat_;
};

// The SQL editor of Query mode: a plain-text editor in a 13-point monospaced font that keeps the
// model's `sql` current, shows it when the model changes it (a history entry), and tells the
// model what to run: the selection, or the whole text when nothing is selected.
class SQLEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int minimumEditorHeight = 110;
    static constexpr int idealEditorHeight = 160;
    static constexpr int maximumEditorHeight = 240;

    explicit SQLEditor(QueryModel& model, QWidget* parent = nullptr);
    ~SQLEditor() override;

    QSize sizeHint() const override;
    SQLHighlighter& highlighter() { return *highlighter_; }

Q_SIGNALS:
    // Ctrl+Return / Ctrl+Enter in the editor.
    void runRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // The keywords follow the look: a change of palette recolours them.
    void changeEvent(QEvent* event) override;

private:
    void modelChanged();

    QPointer<QueryModel> model_;
    SQLHighlighter* highlighter_;
    bool updating_ = false;
};

} // namespace orvik
