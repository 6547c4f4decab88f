#pragma once

#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginImportTarget.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace orvik {

class CompactJsonWriter;
class JsonReader;
class PluginStreamSpool;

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

    // Limits of a request.
    static constexpr qsizetype maxAppBytes = 80;
    static constexpr qsizetype maxNameBytes = 512;
    static constexpr qsizetype maxColumns = 64;
    static constexpr qsizetype maxSQLBytes = 32768;
    static constexpr qsizetype maxParameters = 128;
    static constexpr qsizetype maxJsonBytes = 65536;

    // Throws DatabaseError (code 1): "Invalid or oversized materialization plan." for any limit
    // (app 1-80 bytes, table 1-512, 1-64 distinct columns of 1-512 bytes without NUL, SQL 1-32,768
    // bytes without NUL, at most 128 parameters, the compact JSON at most 65,536 bytes), then per
    // parameter "NULL must omit its payload." or the value's conversion error.
    void validate() const;

    friend bool operator==(const PluginMaterialization&, const PluginMaterialization&) = default;
};

// What the user reviews before a materialization replaces a table's rows: the request's table,
// columns, SQL and parameters, the rows the table held when the plan was staged (all deleted by the
// commit), the rows the SELECT produced (all inserted) and the first of them (at most 20 rows and
// 65,536 bytes of row JSON, `truncated` when fewer are shown than were spooled).
struct PluginBulkReview {
    QString table;
    QStringList columns;
    QString sql;
    QList<PluginSQLValue> parameters;
    std::int64_t removedRows = 0;
    std::int64_t insertedRows = 0;
    PluginQueryResult preview;
};

// A staged materialization kept with the pending job plan: the App, the request, the checked
// destination, the spooled result rows and the review. Releasing the last copy releases the
// spool, which removes its staging folder.
struct PluginBulkDraft {
    InstalledApp app;
    PluginMaterialization request;
    PluginImportTarget target;
    std::shared_ptr<PluginStreamSpool> spool;
    PluginBulkReview review;
};

} // namespace orvik
