#pragma once

#include "OrvikCore/Plugins/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// A plugin App's request to replace every row of one of its tables with the result of one
// read-only SELECT: the App's id, the destination table, the destination columns in the order of
// the SELECT's result columns, the SELECT and the values bound to its parameters.
struct PluginMaterialization {
    QString app;
    QString table;
    QStringList columns;
    QString sql;
    QList<PluginSQLValue> parameters;

    // {"app", "table", "columns", "sql", "parameters"} in this order, all five always written.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All five keys are required ("columns" an array of strings, "parameters" an array of typed
    // values); other keys are ignored. Throws JsonError otherwise.
    static PluginMaterialization fromJson(const JsonReader& reader);
    static PluginMaterialization fromJson(QByteArrayView text);

    friend bool operator==(const PluginMaterialization&, const PluginMaterialization&) = default;
};

} // namespace orvik
