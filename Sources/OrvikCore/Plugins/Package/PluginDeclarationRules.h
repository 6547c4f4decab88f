#pragma once

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <initializer_list>

namespace orvik {

// The rules the item lists of a plugin's registration reply share: the identifier and title
// rules, unique identifiers per list, the manifest permissions a non-empty list needs, and the
// reading of a list whose elements are records.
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

// Each element of `array` read by `Record::fromJson(const JsonReader&)`; an element that is not
// an object throws JsonError naming "`path`[index]".
template <typename Record>
QList<Record> recordsFromArray(const QJsonArray& array, const QString& path) {
    QList<Record> records;
    records.reserve(array.size());
    for (qsizetype index = 0; index < array.size(); ++index) {
        const QString at = QStringLiteral("%1[%2]").arg(path).arg(index);
        if (!array.at(index).isObject())
            throw JsonError(QStringLiteral("Expected an object at %1.").arg(at));
        records.append(Record::fromJson(JsonReader(array.at(index).toObject(), at)));
    }
    return records;
}

} // namespace pluginDeclarationRules

} // namespace orvik
