#include "OrvikCore/Foundation/WhiteSpaceTrimming.h"

#include <QChar>

namespace orvik {

bool isTrimmedWhiteSpace(char32_t character) {
    if (character == u'\t' || (character >= 0x0A && character <= 0x0D) || character == 0x85)
        return true;
    switch (QChar::category(character)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QStringView trimmedOfWhiteSpace(QStringView text) {
    // Every character of the set lies in the Basic Multilingual Plane, so a surrogate is never
    // trimmed and the text is never cut inside a pair.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedWhiteSpace(text[begin].unicode()))
        ++begin;
    while (end > begin && isTrimmedWhiteSpace(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin);
}

bool isBlankAfterTrimming(QStringView text) { return trimmedOfWhiteSpace(text).isEmpty(); }

} // namespace orvik
