#pragma once

#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The body of a database call that a plugin makes during a run. Only `method` is required; each
// method uses the fields it needs and ignores the others:
// - "query": `sql` and the values bound to it in `parameters` (absent means none);
// - "tableSchema": `sql` names the table or view, `parameters` holds one "text" value naming the aspect;
// - "schema": nothing;
// - "transaction": the write `statements`;
// - "changes", "onChange": `key` is the event cursor of the previous answer (absent at first);
// - "storage.get", "storage.remove": `key` is the storage key; "storage.set" also stores `json`.
// The record carries no limits of its own: its frame is bounded and each operation checks what
// it uses.
struct PluginDatabaseCall {
    QString method;
    std::optional<QString> sql;
    std::optional<QList<PluginSQLValue>> parameters;
    std::optional<QList<PluginMutation>> statements;
    std::optional<QString> key;
    std::optional<QString> json;

    // {"method", "sql", "parameters", "statements", "key", "json"} in this order, each optional
    // field only when present.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // A missing or null optional field reads as absent; other keys are ignored. Throws JsonError
    // when "method" is missing or a field has the wrong type.
    static PluginDatabaseCall fromJson(const JsonReader& reader);
    static PluginDatabaseCall fromJson(QByteArrayView text);

    friend bool operator==(const PluginDatabaseCall&, const PluginDatabaseCall&) = default;
};

} // namespace orvik
