#pragma once

#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// Rows inserted into one App table after the migrations of a new database.
struct PluginTemplateSeed {
    QString table;
    QStringList columns;
    QList<QList<PluginSQLValue>> rows;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginTemplateSeed fromJson(const JsonReader& reader);

    friend bool operator==(const PluginTemplateSeed&, const PluginTemplateSeed&) = default;
};

} // namespace orvik
