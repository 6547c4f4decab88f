#pragma once

#include <QString>

namespace orvik::test {

// Runs a script on its own writable connection, as another program would; false (with a warning)
// when SQLite refuses it.
bool runScript(const QString& path, const char* script);

} // namespace orvik::test
