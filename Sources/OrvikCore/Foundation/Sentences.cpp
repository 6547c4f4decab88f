/*
 * Joins two texts: "Cannot open" and "disk full." give "Cannot open: disk full.", with no second
 * stop.
 */
#include "OrvikCore/Foundation/Sentences.h"

namespace orvik {

QString sentenceWithMessage(const QString& sentence, const QString& message) {
    if (message.isEmpty())
        return sentence + u'.';
    QString out = sentence + QStringLiteral(": ") + message;
    if (!message.endsWith(u'.'))
        out += u'.';
    return out;
}

} // namespace orvik
