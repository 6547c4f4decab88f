#pragma once

#include <QByteArrayView>

namespace orvik::PluginJSONBounds {

// The deepest nesting of arrays and objects that `validate` lets through.
inline constexpr int maxDepth = 80;

// One pass over JSON bytes from plugin code before any decoder sees them: throws DatabaseError
// (code 1) "Plugin JSON exceeds the nesting limit." at the 81st open array or object, and
// "Malformed plugin JSON." for a closing bracket with nothing open, a bracket left open or an
// unterminated string. Brackets inside strings do not count; a backslash escapes the next byte.
// Bracket kinds are not paired and nothing else of JSON is checked: the decoder does that. Empty
// input passes.
void validate(QByteArrayView json);

} // namespace orvik::PluginJSONBounds
