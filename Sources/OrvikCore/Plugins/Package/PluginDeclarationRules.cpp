#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"

#include <QRegularExpression>

namespace orvik::pluginDeclarationRules {

namespace {
constexpr qsizetype titleBytes = 480;
} // namespace

bool isItemIdentifier(const QString& text) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]{0,79}")));
    return pattern.match(text).hasMatch();
}

bool isTrimmedTitle(const QString& text) {
    return !text.trimmed().isEmpty() && text.toUtf8().size() <= titleBytes;
}

bool hasAllPermissions(const QStringList& permissions, std::initializer_list<QStringView> needed) {
    for (const QStringView permission : needed)
        if (!permissions.contains(permission))
            return false;
    return true;
}

bool hasAnyPermission(const QStringList& permissions, std::initializer_list<QStringView> needed) {
    for (const QStringView permission : needed)
        if (permissions.contains(permission))
            return true;
    return false;
}

bool isNativeFormat(const std::optional<QString>& format) {
    return !format || *format == u"csv" || *format == u"typed-jsonl";
}

} // namespace orvik::pluginDeclarationRules
