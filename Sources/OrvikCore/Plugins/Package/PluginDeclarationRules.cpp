/*
 * Small yes-or-no checks for what a plugin declares; they throw nothing, so the caller chooses the
 * refusal.
 */
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"

#include <QRegularExpression>

namespace orvik::pluginDeclarationRules {

namespace {
constexpr qsizetype titleBytes = 480;
} // namespace

bool isTrimmedTitle(const QString& text) { return pluginItemRules::isTitle(text, titleBytes); }

// With nothing needed this is true, whereas hasAnyPermission is then false.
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

// The comparison is exact, so "CSV" is not accepted. An absent format counts as valid.
bool isNativeFormat(const std::optional<QString>& format) {
    return !format || *format == u"csv" || *format == u"typed-jsonl";
}

} // namespace orvik::pluginDeclarationRules
