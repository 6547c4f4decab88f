#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>

namespace orvik {

class PluginAutomationModel;

// The automation of a window's file (its rules kept in the services' store), with its sheet. The
// sheet's going ends a running chain and its step's review; when that step may have written,
// `afterWrite` runs.
PluginAutomationModel& addAutomation(WindowFeatureList& features, const WindowServices& services,
                                     std::function<void()> afterWrite);

} // namespace orvik
