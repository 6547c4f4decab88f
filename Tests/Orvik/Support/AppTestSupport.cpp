#include "Orvik/Support/AppTestSupport.h"

#include "OrvikCore/Database/SQLiteConnection.h"

#include <QtGlobal>

#include <sqlite3.h>

namespace orvik::test {

bool runScript(const QString& path, const char* script) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    auto connection = SQLiteConnection::open(path, options);
    char* message = nullptr;
    const bool ok = sqlite3_exec(connection->db(), script, nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok)
        qWarning("script failed: %s", message ? message : "?");
    sqlite3_free(message);
    return ok;
}

} // namespace orvik::test
