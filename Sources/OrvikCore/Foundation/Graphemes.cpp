#include "OrvikCore/Foundation/Graphemes.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <memory>

namespace orvik {

namespace {

constexpr qsizetype quotedCharacterLimit = 64;
constexpr QChar firstStrongIsolate(0x2068);
constexpr QChar popDirectionalIsolate(0x2069);

// The embeddings, overrides and isolates and their ends: the controls that change the direction of
// the text after them until a matching end, or to the end of the line when none follows.
bool changesDirection(char16_t unit) { return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069); }

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

bool escaped(char32_t code) {
    switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

void appendEscape(QString& out, char16_t unit) {
    out += QStringLiteral("\\u") + QStringLiteral("%1").arg(static_cast<uint>(unit), 4, 16, QLatin1Char('0'));
}

} // namespace

QString firstGraphemes(QStringView text, qsizetype count) {
    if (count <= 0)
        return QString();
    // Every character takes at least one UTF-16 unit.
    if (text.size() <= count)
        return text.toString();
    const qsizetype window = std::min<qsizetype>(text.size(), count * 16 + 64);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, BreakIteratorClose> finder(ubrk_open(
        UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(window), &status));
    qsizetype end = 0;
    if (U_SUCCESS(status)) {
        for (qsizetype seen = 0; seen < count; ++seen) {
            const int32_t next = ubrk_next(finder.get());
            if (next == UBRK_DONE)
                break;
            end = next;
        }
    } else {
        end = window; // no break rules: cut by the bound alone
    }
    if (end == window && window < text.size() && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate())
        --end;
    return text.left(end).toString();
}

QString quotedForSentence(QStringView text) {
    const QString shown = firstGraphemes(text, quotedCharacterLimit);
    QString out;
    out.reserve(shown.size() + 1);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown[i];
        if (c.isHighSurrogate() && i + 1 < shown.size() && shown[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, shown[i + 1]);
            if (escaped(code)) {
                appendEscape(out, c.unicode());
                appendEscape(out, shown[i + 1].unicode());
            } else {
                out += c;
                out += shown[i + 1];
            }
            ++i;
            continue;
        }
        switch (c.unicode()) {
        case u'"': out += QStringLiteral("\\\""); break;
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        default:
            if (escaped(c.unicode()))
                appendEscape(out, c.unicode());
            else
                out += c;
        }
    }
    if (shown.size() < text.size())
        out += u'\u2026';
    // Escaped, the text holds no direction control of its own; the isolate keeps its letters'
    // direction off the sentence around it.
    return u'"' + isolatedPluginText(out) + u'"';
}

QString isolatedPluginText(QStringView text) {
    QString isolated;
    isolated.reserve(text.size() + 2);
    isolated += firstStrongIsolate;
    for (const QChar c : text) {
        if (!changesDirection(c.unicode()))
            isolated += c;
    }
    if (isolated.size() == 1)
        return QString();
    isolated += popDirectionalIsolate;
    return isolated;
}

} // namespace orvik
