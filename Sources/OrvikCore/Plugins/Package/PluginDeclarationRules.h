#pragma once

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <initializer_list>

namespace orvik {

// The rules the item lists of a plugin's registration reply share: the identifier and title
// rules, unique identifiers per list and the manifest permissions a non-empty list needs.
namespace pluginDeclarationRules {

using pluginItemRules::isItemIdentifier;
// Not empty once white space and line breaks are trimmed from both ends, and the untrimmed text
// at most 480 UTF-8 bytes.
bool isTrimmedTitle(const QString& text);
// Every one of `needed` is among `permissions`.
bool hasAllPermissions(const QStringList& permissions, std::initializer_list<QStringView> needed);
// At least one of `needed` is among `permissions`.
bool hasAnyPermission(const QStringList& permissions, std::initializer_list<QStringView> needed);
// Absent, "csv" or "typed-jsonl".
bool isNativeFormat(const std::optional<QString>& format);

// No two items have the same `id` (exact comparison).
template <typename Item>
bool hasUniqueIds(const QList<Item>& items) {
    QSet<QString> seen;
    for (const Item& item : items) {
        if (seen.contains(item.id))
            return false;
        seen.insert(item.id);
    }
    return true;
}

} // namespace pluginDeclarationRules

} // namespace orvik
