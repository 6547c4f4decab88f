#pragma once

#include "Orvik/Kit/WindowFeatureList.h"

namespace orvik {

class DatabaseInfoModel;
class OpenDatabase;

// The inspection of a window's file, with its sheet: every showing inspects the file afresh.
DatabaseInfoModel& addDatabaseInfo(WindowFeatureList& features, OpenDatabase& database);

} // namespace orvik
