#pragma once

#include <QList>
#include <QStringList>

namespace orvik {

// Display rows of the parts of a table's definition its column list does not show. Each name in
// them stands isolated (isolatedName), since the rows set names beside other text; a trigger's
// statement is the SQL the file holds, for the view to show as isolatedSQL shows it and to copy
// as it is.
struct StructureDetails {
    QList<QStringList> indexes;     // name, "Unique" or "", column names joined with ", "
    QList<QStringList> foreignKeys; // from, "table.column", "Update: … · Delete: …"
    QList<QStringList> triggers;    // name, CREATE statement

    friend bool operator==(const StructureDetails&, const StructureDetails&) = default;
};

} // namespace orvik
