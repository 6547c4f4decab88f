#pragma once

#include <QString>

namespace orvik {

// The settings file holds recent file paths and query history: make it readable by its owner
// only. Creates an empty file with mode 0600 when there is none (QSettings keeps the mode of the
// file it rewrites) and narrows an existing one. Returns the settings file's path.
QString makeSettingsPrivate();

} // namespace orvik
