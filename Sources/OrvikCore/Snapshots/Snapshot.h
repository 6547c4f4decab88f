#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace orvik {

// Stand-in: holds only what the window needs until the snapshot store is built.
// The metadata of one snapshot: the window title shows its label and time.
struct Snapshot {
    std::optional<QString> label;
    QDateTime timestamp;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

} // namespace orvik
