#include "OrvikCore/Foundation/Graphemes.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace orvik {

namespace {

constexpr qsizetype quotedCharacterLimit = 64;
// However long its characters, a quote holds at most 64 characters of 17 UTF-16 units.
constexpr qsizetype quotedUnitLimit = quotedCharacterLimit * 17;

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

// The end of the first `count` code points of `text` that end within its first `limit` units.
qsizetype codePointsEnd(QStringView text, qsizetype count, qsizetype limit) {
    qsizetype end = 0;
    for (qsizetype seen = 0; seen < count && end < text.size(); ++seen) {
        const qsizetype width =
            text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
        if (end + width > limit)
            break;
        end += width;
    }
    return end;
}

// The end of the first `count` user-perceived characters of `text`, or of as many of them as
// end within its first `limit` units. The break iterator walks only as far as those characters
// take, however many combining marks one of them holds.
qsizetype charactersEnd(QStringView text, qsizetype count, qsizetype limit) {
    const qsizetype scanned = std::min<qsizetype>(text.size(), std::numeric_limits<int32_t>::max());
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, BreakIteratorClose> finder(ubrk_open(
        UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(scanned), &status));
    if (U_FAILURE(status)) // no break rules: one code point a character
        return codePointsEnd(text, count, limit);
    qsizetype end = 0;
    for (qsizetype seen = 0; seen < count; ++seen) {
        const int32_t next = ubrk_next(finder.get());
        if (next == UBRK_DONE || next > limit)
            break;
        end = next;
    }
    // A text longer than the iterator can take ends where it stopped, never inside a code point.
    if (end == scanned && scanned < text.size() && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate())
        --end;
    return end;
}

} // namespace

QString firstGraphemes(QStringView text, qsizetype count) {
    if (count <= 0)
        return QString();
    // Every character takes at least one UTF-16 unit.
    if (text.size() <= count)
        return text.toString();
    return text.left(charactersEnd(text, count, text.size())).toString();
}

QString quotedForSentence(QStringView text) {
    qsizetype end = charactersEnd(text, quotedCharacterLimit, quotedUnitLimit);
    // A first character longer than the whole quote may take is cut between code points.
    if (end == 0)
        end = codePointsEnd(text, quotedUnitLimit, quotedUnitLimit);
    const QStringView shown = text.left(end);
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

QString withoutDirectionControls(QStringView text) {
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (!changesDirection(unit) && unit != 0x200E && unit != 0x200F && unit != 0x061C)
            kept += c;
    }
    return kept;
}

QString isolatedPluginLines(QStringView text) {
    QString isolated;
    isolated.reserve(text.size() + 8);
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        const bool carriageReturn = end > start && text[end - 1] == u'\r';
        isolated += isolatedPluginText(text.sliced(start, end - start - (carriageReturn ? 1 : 0)));
        if (carriageReturn)
            isolated += u'\r';
        if (end < text.size())
            isolated += u'\n';
        start = end + 1;
    }
    return isolated;
}

} // namespace orvik
