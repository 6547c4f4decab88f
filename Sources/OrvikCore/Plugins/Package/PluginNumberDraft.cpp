/*
 * Converts between the text of a number field and its value: readNumberDraft parses what was
 * typed, numberDraftText produces what is shown, and invalidNumberSentence words the refusal.
 */
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/WhiteSpaceTrimming.h"

#include <cmath>

namespace orvik {

std::optional<double> readNumberDraft(QStringView draft, NumberDraftReading reading) {
    switch (reading) {
    case NumberDraftReading::trimmed:
        // Every UTF-16 unit takes at least one byte: a longer text is over the limit unmeasured.
        if (draft.size() > numberDraftByteLimit || draft.toUtf8().size() > numberDraftByteLimit)
            return std::nullopt;
        return parseReal(trimmedOfWhiteSpace(draft));
    case NumberDraftReading::exact:
        return parseReal(draft);
    }
    // Both enumerators return above; this is reached only by a value outside them.
    return std::nullopt;
}

QString numberDraftText(const PluginInspectorField& field, const PluginInspectorValue& value) {
    if (const QString* text = value.textValue())
        return *text;
    if (const double* number = value.numberValue()) {
        // With an integer field 8.0 becomes "8", while 8.5 fails the trunc test and goes to
        // formatRealText. The magnitude test also keeps the cast defined: infinity equals its own
        // trunc but is stopped here, and NaN equals nothing.
        if (field.integer.value_or(false) && std::trunc(*number) == *number && std::fabs(*number) <= exactNumberLimit)
            return QString::number(static_cast<qint64>(*number));
        return formatRealText(*number);
    }
    if (const bool* flag = value.booleanValue())
        return *flag ? QStringLiteral("true") : QStringLiteral("false");
    if (const QStringList* selections = value.selectionsValue())
        return selections->join(QStringLiteral(", "));
    return QString();
}

QString invalidNumberSentence(const QString& label) {
    return QStringLiteral("Enter a valid number for ") + quotedForSentence(label) + u'.';
}

} // namespace orvik
