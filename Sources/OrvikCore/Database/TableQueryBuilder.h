#pragma once

#include "OrvikCore/Database/BrowseModel.h"

#include <QtGlobal>

#include <optional>

namespace orvik {

// The one place where the SQL of a table browse is made, so that a filter, a search and a sort
// select the same rows for the browser, the row counter, the selection reader and the exporters.
namespace TableQueryBuilder {

// Largest page any browse reads at once.
inline constexpr qint64 maximumPageSize = 500;

// Builds the SELECT for `request` on `schema`. With `countOnly` it selects COUNT(*) and has no
// ORDER BY. `token` continues after an earlier page (by keyset when the table's identity allows
// it, otherwise by OFFSET); a token is passed only together with a `limit`, which is clamped to
// 1...500. Does no I/O.
// Throws DatabaseError (code 1) when a filter or the sort names a column that is not in the
// schema; filters are checked first. Throws the NUL refusal (`SQLText.h`) when a name it splices
// into the text holds U+0000.
BuiltQuery build(const TableSchema& schema, const BrowseRequest& request, const std::optional<PageToken>& token,
                 std::optional<qint64> limit, bool countOnly);

// "SELECT <every column> FROM <table> WHERE <identity column> IS ? AND …": the row that the
// schema's identity values, bound in order, address. Does no I/O; throws the NUL refusal as
// `build` does.
QByteArray identityRowSQL(const TableSchema& schema);

} // namespace TableQueryBuilder

} // namespace orvik
