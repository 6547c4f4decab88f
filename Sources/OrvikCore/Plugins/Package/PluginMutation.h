#pragma once

#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One reviewed write statement as a plugin sends it: the SQL text, the values bound to its
// parameters in order, and the exact number of rows it must change. The record sets no bounds;
// the database host and the job-plan rules apply their own.
struct PluginMutation {
    QString sql;
    QList<PluginSQLValue> parameters;
    std::int64_t expectedChanges = 0;

    // {"sql", "parameters", "expectedChanges"}, in this order, all three always written.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All three keys are required: a string, an array of typed values and an integer literal
    // within 64 bits (1.0 is not one). Other keys are ignored. Throws JsonError otherwise.
    static PluginMutation fromJson(const JsonReader& reader);
    static PluginMutation fromJson(QByteArrayView text);

    friend bool operator==(const PluginMutation&, const PluginMutation&) = default;
};

} // namespace orvik
