#include "Orvik/Support/AppTestSupport.h"

#include "Orvik/Shell/Appearance.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <utility>

#include <sqlite3.h>

namespace orvik::test {

void storeAutomationRules(const QString& path, const QList<PluginAutomationRule>& rules) {
    PluginAutomationStore& store = PluginAutomationStore::shared();
    const QString identity = PluginAutomationStore::identityOf(path);
    store.write(rules, identity, store.read(identity));
}

PluginAutomationRule automationRule(PluginAutomationTrigger trigger, const QString& matching, const QString& title) {
    return PluginAutomationRule{
        QUuid::createUuid(), title, true, trigger, matching,
        {PluginAutomationStep{QStringLiteral("com.example.jobs"), QStringLiteral("report"), QString(64, u'0'), {}}}};
}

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

QString firstValue(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return QStringLiteral("(failed)");
    }
    sqlite3_stmt* statement = nullptr;
    QString result = QStringLiteral("(failed)");
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW)
            result = sqlite3_column_type(statement, 0) == SQLITE_NULL
                         ? QStringLiteral("NULL")
                         : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        else if (step == SQLITE_DONE)
            result = QStringLiteral("(no row)");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

bool handlePostedEvents(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        // Posted events are handled in the order they were posted: this one comes last.
        QObject marker;
        bool reached = false;
        QMetaObject::invokeMethod(&marker, [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&reached] { return reached; }, 60'000))
            return false;
    }
    return true;
}

void saveScreenshot(QWidget* widget, const QString& name, bool fitFirst) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    if (fitFirst)
        widget->adjustSize();
    QTest::qWait(50); // only lets the picture settle before it is taken; nothing is checked
    QVERIFY(widget->grab().save(folder + u'/' + name));
}

void saveScreenshots(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    const QString stem = name.endsWith(QStringLiteral(".png")) ? name.chopped(4) : name;
    const Appearance::Choice chosen = Appearance::current();
    for (const auto& [choice, suffix] : {std::pair{Appearance::Choice::light, "-light.png"},
                                         std::pair{Appearance::Choice::dark, "-dark.png"}}) {
        Appearance::set(choice);
        // Widgets a layout took in are shown, and layouts run, on the next pass of the event loop.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const bool saved = widget->grab().save(folder + u'/' + stem + QLatin1String(suffix));
        if (!saved)
            Appearance::set(chosen);
        QVERIFY(saved);
    }
    Appearance::set(chosen);
}

namespace {

// The relative luminance of a colour as the contrast rule defines it.
double luminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

} // namespace

double contrast(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

} // namespace orvik::test
