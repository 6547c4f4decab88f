#pragma once

#include <QStringView>

#include <array>

namespace orvik {

// The file formats rows are exported to.
enum class ExportFormat { csv, json, sql };

// Which rows of a table an export takes: every row, the window's current result (its filters and
// search applied), or the rows selected in the grid.
enum class ExportScope { entireTable, filteredResult, selectedRows };

struct ExportFormatRow {
    ExportFormat format;
    QStringView title;
};

struct ExportScopeRow {
    ExportScope scope;
    QStringView title;
};

// Every export format in menu order, with the title its menus show.
inline constexpr std::array<ExportFormatRow, 3> exportFormats{{
    {ExportFormat::csv, u"CSV"},
    {ExportFormat::json, u"JSON"},
    {ExportFormat::sql, u"SQL"},
}};

// Every export scope in menu order, with the title its menu items show (before the ellipsis).
inline constexpr std::array<ExportScopeRow, 3> exportScopes{{
    {ExportScope::entireTable, u"Entire Table"},
    {ExportScope::filteredResult, u"Filtered Result"},
    {ExportScope::selectedRows, u"Selected Rows"},
}};

} // namespace orvik
