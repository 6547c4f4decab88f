#pragma once

#include <cstdint>

namespace orvik {

// What starts an automation rule: the user, the file being opened or changed, an import, an
// inserted row or a completed job.
enum class PluginAutomationTrigger : std::uint8_t { manual, opened, changed, imported, inserted, jobCompleted };

} // namespace orvik
