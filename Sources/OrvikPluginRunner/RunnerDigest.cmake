# Writes the source of orvik::PluginIsolation::builtRunnerDigest() for the runner at RUNNER.
file(SHA256 "${RUNNER}" digest)
set(text "// Generated when the plugin runner is built.\n#include <QByteArray>\n\nnamespace orvik::PluginIsolation {\n\nQByteArray builtRunnerDigest() { return QByteArrayLiteral(\"${digest}\"); }\n\n} // namespace orvik::PluginIsolation\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
