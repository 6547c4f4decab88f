#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

#include <functional>

namespace orvik {

class PluginAutomationModel;
class PluginAutomationStore;

// The automation of a window's file (its rules, kept in `store`), with its sheet. The sheet's going
// ends a running chain and its step's review; when that step may have written, `afterWrite` runs.
PluginAutomationModel& addAutomation(WindowFeatureList& features, const WindowServices& services,
                                     PluginAutomationStore& store, std::function<void()> afterWrite);

} // namespace orvik
