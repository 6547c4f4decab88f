/*
 * Holds the text checks and the key writer that plugin records share. The checks only answer yes
 * or no, or give a length; refusing is left to the caller.
 */
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

#include "OrvikCore/Foundation/CanonicalInt64.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Utf8.h"
#include "OrvikCore/Foundation/WhiteSpaceTrimming.h"

#include <QRegularExpression>

namespace orvik::pluginItemRules {

bool isItemIdentifier(const QString& text) {
    // Built once and reused by later calls. Anchoring makes the whole text match, so "ab c" fails
    // although it begins well.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]{0,79}")));
    // One letter plus up to 79 more characters makes 80; longer text skips the expression.
    return text.size() <= 80 && pattern.match(text).hasMatch();
}

qsizetype utf8Size(QStringView text) {
    // Counted without converting; a lone surrogate counts three bytes.
    return utf8LengthOfUtf16(text.utf16(), text.size());
}

bool isBlank(QStringView text) { return isBlankAfterTrimming(text); }

bool isTitle(const QString& text, qsizetype maxBytes) { return !isBlank(text) && utf8Size(text) <= maxBytes; }

bool isCanonicalInt64(QStringView text) { return isCanonicalInt64Text(text); }

void writeKey(CompactJsonWriter& writer, const QString& key) {
    // Kept in a named variable because the view passed on only borrows these bytes.
    const QByteArray utf8 = key.toUtf8();
    writer.key(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

} // namespace orvik::pluginItemRules
