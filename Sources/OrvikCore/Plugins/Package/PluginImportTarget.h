#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace orvik {

// A checked import destination: the table, its columns, its CREATE text as stored and the
// database's schema version when it was taken.
struct PluginImportTarget {
    QString table;
    QStringList columns;
    QString sql;
    std::int64_t schemaVersion = 0;

    friend bool operator==(const PluginImportTarget&, const PluginImportTarget&) = default;
};

} // namespace orvik
