#include "OrvikCore/Foundation/Graphemes.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace orvik {

namespace {

constexpr qsizetype quotedCharacterLimit = 64;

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
    // The break iterator walks only as far as the characters asked for: the work is bounded by
    // the text, however many combining marks one character holds.
    const qsizetype scanned = std::min<qsizetype>(text.size(), std::numeric_limits<int32_t>::max());
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, BreakIteratorClose> finder(ubrk_open(
        UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(scanned), &status));
    qsizetype end = 0;
    if (U_SUCCESS(status)) {
        for (qsizetype seen = 0; seen < count; ++seen) {
            const int32_t next = ubrk_next(finder.get());
            if (next == UBRK_DONE)
                break;
            end = next;
        }
    } else {
        // No break rules: whole code points, one character each.
        for (qsizetype seen = 0; seen < count && end < scanned; ++seen)
            end += text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
    }
    if (end == scanned && scanned < text.size() && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate())
        --end;
    return text.left(end).toString();
}

QString quotedForSentence(QStringView text) {
    const QString shown = firstGraphemes(text, quotedCharacterLimit);
    QString out;
    out.reserve(shown.size() + 3);
    out += u'"';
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
    out += u'"';
    return out;
}

} // namespace orvik
