#include "Orvik/Kit/PluginText.h"

#include "OrvikCore/Foundation/Graphemes.h"

#include <QAbstractButton>
#include <QAction>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QResizeEvent>
#include <QSet>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>

namespace orvik {

QString withoutMnemonic(const QString& text) {
    QString doubled = text;
    doubled.replace(u'&', QStringLiteral("&&"));
    return doubled;
}

QString plainToolTip(const QString& text) {
    // A tool tip is drawn as rich text only when it looks like it; a text that does not is shown
    // as it stands. One that does is escaped: Qt::convertFromPlainText keeps line breaks and
    // escapes every markup character.
    if (!Qt::mightBeRichText(text))
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setPlainLabel(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

QLabel* plainLabel(QWidget* parent, const QFont& font, const QString& text, bool wraps) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    label->setWordWrap(wraps);
    setPlainLabel(label, text);
    return label;
}

void setPlainButtonText(QAbstractButton* button, const QString& text) { button->setText(withoutMnemonic(text)); }

void setPlainActionText(QAction* action, const QString& text) { action->setText(withoutMnemonic(text)); }

void setPlainToolTip(QWidget* widget, const QString& text) { widget->setToolTip(plainToolTip(text)); }

QString pluginItemTitle(const QString& first, const QString& second) {
    return isolatedPluginText(first) + QStringLiteral(" \u2014 ") + isolatedPluginText(second);
}

QString elidedIsolatedText(const QFontMetrics& metrics, const QString& isolated, int width) {
    const QString shown = metrics.elidedText(isolated, Qt::ElideRight, width);
    return shown == isolated ? isolated : isolatedPluginText(shown);
}

namespace {

// A one-line label that shows as much of its text as its width holds.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QWidget* parent, const QString& text) : QLabel(parent), whole_(isolatedPluginText(text)) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(plainToolTip(whole_));
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            elide();
    }

private:
    void elide() {
        setText(elidedIsolatedText(fontMetrics(), whole_, contentsRect().width()));
    }

    QString whole_;
};

} // namespace

QLabel* elidedPlainLabel(QWidget* parent, const QString& text) { return new ElidedLabel(parent, text); }

QMessageBox* plainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& headline, const QString& body,
                             QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, QString(), QString(), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(headline);
    box->setInformativeText(body);
    // The body's label is made when the text is set; it takes no format of its own otherwise.
    if (auto* bodyLabel = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        bodyLabel->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

namespace {

bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// `text` with its line breaks as line feeds and its tabs as four spaces, broken onto at most two
// lines of `width` in `font`.
QString twoLines(const QString& text, const QFont& font, int width) {
    QString flat = text;
    flat.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    flat.replace(u'\r', u'\n');
    flat.replace(QStringLiteral("\t"), QStringLiteral("    "));
    const QFontMetricsF metrics(font);
    if (!flat.contains(u'\n') && metrics.horizontalAdvance(flat) <= width)
        return flat;
    flat.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    qsizetype firstEnd = flat.size();
    if (first.isValid()) {
        first.setLineWidth(width);
        firstEnd = std::max<qsizetype>(1, first.textStart() + first.textLength());
    }
    layout.endLayout();
    QString line = flat.left(firstEnd);
    while (!line.isEmpty() && (line.back() == QChar::LineSeparator || line.back() == u' '))
        line.chop(1);
    QString rest = flat.mid(firstEnd);
    rest.replace(QChar::LineSeparator, u' ');
    line = metrics.elidedText(line, Qt::ElideRight, width);
    if (rest.isEmpty())
        return line;
    return line + u'\n' + metrics.elidedText(rest, Qt::ElideRight, width);
}

} // namespace

QString chartText(const QString& plain) {
    const QString text = isolatedPluginLines(plain);
    QString html;
    html.reserve(text.size() + 16);
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar c = text.at(index);
        switch (c.unicode()) {
        case u'&':
            html += QStringLiteral("&amp;");
            break;
        case u'<':
            html += QStringLiteral("&lt;");
            break;
        case u'>':
            html += QStringLiteral("&gt;");
            break;
        case u'"':
            html += QStringLiteral("&quot;");
            break;
        case u'\r':
            if (index + 1 < text.size() && text.at(index + 1) == u'\n')
                ++index;
            html += QStringLiteral("<br>");
            break;
        case u'\n':
            html += QStringLiteral("<br>");
            break;
        case u'\t':
            html += QString(4, QChar::Nbsp);
            break;
        case u' ': {
            // Rich text folds white space; a space that could be folded (at an end, or beside
            // other white space) is kept as a no-break space.
            const bool foldable = index == 0 || index + 1 == text.size() || isBlank(text.at(index - 1)) ||
                                  isBlank(text.at(index + 1));
            html += foldable ? QChar(QChar::Nbsp) : c;
            break;
        }
        default:
            html += c;
        }
    }
    return html;
}

QStringList chartCategoryLabels(const QStringList& texts, const QFont& font, int width) {
    QStringList labels;
    labels.reserve(texts.size());
    QSet<QString> taken;
    for (const QString& text : texts) {
        QString label = chartText(twoLines(text, font, width));
        while (taken.contains(label))
            label += QChar(0x200B); // a zero-width space
        taken.insert(label);
        labels.append(label);
    }
    return labels;
}

} // namespace orvik
