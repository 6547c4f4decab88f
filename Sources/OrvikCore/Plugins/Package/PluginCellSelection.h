#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One selected table cell as plugins receive it: where it is (table, column and the row's
// identity) and its text.
struct PluginCellSelection {
    QString table;
    QString column;
    QStringList identityColumns;
    QList<PluginSQLValue> identityValues; // one per identity column, never "null"
    QString text;

    // Blob identity values larger than this are not handed over.
    static constexpr qsizetype identityBlobLimit = 4096;

    // Nothing unless the schema is a table with a row identity that matches the row's identity
    // values, the column is a stored (not generated) column of it, the cell holds a text of at
    // most 64 KiB, and every identity value is an integer, a finite real, a text or a blob of at
    // most 4 KiB.
    static std::optional<PluginCellSelection> make(const TableSchema& schema, const DatabaseRow& row,
                                                   const QString& column);

    // {"table", "column", "identityColumns", "identityValues", "text"}, in this order.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All five keys are required; throws JsonError when one is missing or has the wrong type.
    static PluginCellSelection fromJson(const JsonReader& reader);
    static PluginCellSelection fromJson(QByteArrayView text);

    friend bool operator==(const PluginCellSelection&, const PluginCellSelection&) = default;
};

} // namespace orvik
