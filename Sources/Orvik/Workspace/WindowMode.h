#pragma once

#include <QString>

#include <array>

namespace orvik {

// What the window shows of its database: the rows of a table, the query editor, or a table's
// structure.
enum class WindowMode { data, query, structure };

// In the order of the mode picker.
inline constexpr std::array<WindowMode, 3> windowModes{WindowMode::data, WindowMode::structure, WindowMode::query};

// The mode's name on its segment of the picker.
inline QString windowModeTitle(WindowMode mode) {
    switch (mode) {
    case WindowMode::data:
        return QStringLiteral("Data");
    case WindowMode::query:
        return QStringLiteral("Query");
    case WindowMode::structure:
        return QStringLiteral("Structure");
    }
    return {};
}

} // namespace orvik
