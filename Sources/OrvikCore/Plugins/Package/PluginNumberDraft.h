#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace orvik {

// How the text typed into a number field (its draft) is read as a number. Either way the text is
// read as strtod reads it in the C locale and must be consumed whole; finiteness is left to the
// field check.
enum class NumberDraftReading : std::uint8_t {
    // Job and inspector fields: white space and line breaks at either end are ignored, and a draft
    // over 1,024 UTF-8 bytes is refused before it is read.
    trimmed,
    // Record forms: the text must be the number itself; leading white space is refused.
    exact,
};

// The longest draft read under NumberDraftReading::trimmed, in UTF-8 bytes.
inline constexpr qsizetype numberDraftByteLimit = 1024;

// The number `draft` holds, or none when it holds none (empty text among others).
std::optional<double> readNumberDraft(QStringView draft, NumberDraftReading reading);

// The draft shown for a number field's value: a text as it is, a number as its shortest
// round-trip text (five is "5.0"), a Boolean as "true" or "false", selections joined with ", ".
// A field that holds integers shows a whole number within the exact range (up to
// 9,007,199,254,740,991 in magnitude) as the integer it is ("8"); anything else it shows as above.
QString numberDraftText(const PluginInspectorField& field, const PluginInspectorValue& value);

// "Enter a valid number for <label>.", the plugin's label quoted, capped and escaped like every
// plugin text a sentence quotes.
QString invalidNumberSentence(const QString& label);

} // namespace orvik
