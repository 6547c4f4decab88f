#pragma once

#include <QString>

#include <optional>

namespace orvik {

// The outcome of a creation that published its file.
struct PluginAppCreation {
    // Set when the file is published but its new name may not outlast a power loss (the folder
    // could not be flushed): shown beside the success, never as a failure.
    std::optional<QString> warning;
};

} // namespace orvik
