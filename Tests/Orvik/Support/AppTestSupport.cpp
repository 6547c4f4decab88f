#include "Orvik/Support/AppTestSupport.h"

#include "OrvikCore/Database/SQLiteConnection.h"

#include <QDir>
#include <QTest>
#include <QWidget>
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

void saveScreenshot(QWidget* widget, const QString& name, bool fitFirst) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    if (fitFirst)
        widget->adjustSize();
    QTest::qWait(50);
    QVERIFY(widget->grab().save(folder + u'/' + name));
}

} // namespace orvik::test
