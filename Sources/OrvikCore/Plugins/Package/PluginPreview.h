#pragma once

// The previewer records live with the other plugin registrations.
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
