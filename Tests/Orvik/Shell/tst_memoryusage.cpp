/*
 * Checks the memory indicator from raw text to label: parsing a resident size out of process
 * status text, formatting an amount, and the rules for when sampling runs. A MemoryUsage takes its
 * on/off setting from a QSettings store, and one or more MemoryUsageLabel objects attach to it. A
 * reading needs both the setting on and a visible label, and then arrives through the event loop.
 * The tests therefore check the state straight after a call and again once events have run.
 */
#include "Orvik/Shell/MemoryUsage.h"

#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"

#include <QSettings>
#include <QTemporaryDir>

using namespace orvik;

class MemoryUsageTest : public QObject {
    Q_OBJECT

private:
    // Shared by the tests, so each one uses its own ini name to keep a stored setting from leaking
    // into another.
    QTemporaryDir dir_;

    // The caller owns the store while MemoryUsage gets only a raw pointer, so declare the store
    // first; it is then destroyed last.
    std::unique_ptr<QSettings> settings(const QString& name) {
        return std::make_unique<QSettings>(dir_.filePath(name), QSettings::IniFormat);
    }

private Q_SLOTS:
    void parsesTheResidentSize_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("bytes"); // -1: none
        // The peak lines come before VmRSS and also end in kB, so the line must be picked by its
        // name: 71234 kB gives 72943616 bytes, not the 900000 or 80000 above it.
        QTest::newRow("status") << QByteArray("Name:\torvik\nVmPeak:\t  900000 kB\nVmHWM:\t   80000 kB\n"
                                              "VmRSS:\t   71234 kB\nRssAnon:\t   50000 kB\n")
                                << qint64(71234) * 1024;
        QTest::newRow("smaps_rollup") << QByteArray("55d0-7ffc ---p 00000000 00:00 0  [rollup]\nRss:    12000 kB\n"
                                                    "Pss:     9000 kB\n")
                                      << qint64(12000) * 1024;
        QTest::newRow("no line") << QByteArray("Name:\torvik\nVmSize:\t 1000 kB\n") << qint64(-1);
        QTest::newRow("not a number") << QByteArray("VmRSS:\t  lots kB\n") << qint64(-1);
        // The figure is valid here, but a unit other than kB yields no result rather than a
        // wrongly scaled one.
        QTest::newRow("other unit") << QByteArray("VmRSS:\t  12 MB\n") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
    }

    void parsesTheResidentSize() {
        QFETCH(QByteArray, text);
        QFETCH(qint64, bytes);
        const auto parsed = MemoryUsage::parseResidentBytes(text);
        // A row's -1 makes the right side false, so the parser must return nothing; a parsed zero
        // would not pass for it.
        QCOMPARE(parsed.has_value(), bytes >= 0);
        if (parsed)
            QCOMPARE(qint64(*parsed), bytes);
    }

    void thisProcessHasAFootprint() {
        const auto bytes = MemoryUsage::currentFootprint();
        QVERIFY(bytes.has_value());
        // The floor of 1048576 bytes also catches a size left in kB: 71234 unconverted would fail.
        QVERIFY(*bytes > 1024 * 1024);
    }

    void formatsTheAmount() {
        QCOMPARE(MemoryUsage::amountText(std::nullopt), QStringLiteral("\u2014 MB"));
        // Fixes the decimal separator as a point, which the expected texts below rely on whatever
        // the machine's locale.
        QLocale::setDefault(QLocale::c());
        QCOMPARE(MemoryUsage::amountText(quint64(150) * 1024 * 1024 + 512 * 1024), QStringLiteral("150.5 MB"));
        // The quint64 operand comes first because 3 * 1024 * 1024 * 1024 is 3221225472, too large
        // for a 32-bit int.
        QCOMPARE(MemoryUsage::amountText(quint64(3) * 1024 * 1024 * 1024), QStringLiteral("3.0 GB"));
        // The largest unsigned value is capped rather than shown as a negative amount.
        QVERIFY(!MemoryUsage::amountText(std::numeric_limits<quint64>::max()).startsWith(u'-'));
    }

    void offUntilSwitchedOnAndTheSettingIsKept() {
        auto store = settings(QStringLiteral("off.ini"));
        {
            MemoryUsage usage(store.get());
            MemoryUsageLabel label(usage);
            label.show();
            QVERIFY(!usage.enabled());
            // Runs whatever showing the label may have queued, so the missing reading below is not
            // just one still pending.
            QVERIFY(orvik::test::handlePostedEvents());
            QVERIFY(!usage.bytes().has_value());

            usage.setEnabled(true);
            QCOMPARE(store->value(QStringLiteral("ShowMemoryUsage")).toBool(), true);
            // The placeholder first, then the first sample.
            QVERIFY(!usage.bytes().has_value());
            QTRY_VERIFY(usage.bytes().has_value());

            // Switching it again starts over from the placeholder.
            usage.setEnabled(true);
            QVERIFY(!usage.bytes().has_value());
            QTRY_VERIFY(usage.bytes().has_value());
        }
        // A new instance starts on, as stored, and samples as soon as a label shows it.
        MemoryUsage again(store.get());
        QVERIFY(again.enabled());
        MemoryUsageLabel shown(again);
        shown.show();
        QTRY_VERIFY(again.bytes().has_value());
        // Switching off drops the reading at once, with no event loop turn, and writes the setting
        // through to the store.
        again.setEnabled(false);
        QVERIFY(!again.bytes().has_value());
        QCOMPARE(store->value(QStringLiteral("ShowMemoryUsage")).toBool(), false);
    }

    void samplesOnlyWhileALabelShows() {
        auto store = settings(QStringLiteral("viewers.ini"));
        MemoryUsage usage(store.get());
        usage.setEnabled(true);
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!usage.monitoring());
        QVERIFY(!usage.bytes().has_value());

        MemoryUsageLabel first(usage);
        MemoryUsageLabel second(usage);
        first.show();
        second.show();
        QVERIFY(usage.monitoring());
        QTRY_VERIFY(usage.bytes().has_value());
        // One label is still visible, so monitoring goes on; hiding the last one stops it and
        // discards the reading.
        first.hide();
        QVERIFY(usage.monitoring());
        second.hide();
        QVERIFY(!usage.monitoring());
        QVERIFY(!usage.bytes().has_value());
        second.show();
        QVERIFY(usage.monitoring());
    }

    void pressureEventsSetAndClearTheWarning() {
        auto store = settings(QStringLiteral("pressure.ini"));
        // Only the reported events: the machine's own pressure, under a loaded test run, would
        // set and clear the warning on its own.
        MemoryUsage usage(store.get(), nullptr, QString());
        MemoryUsageLabel label(usage);
        label.show();
        usage.setEnabled(true);
        QTRY_VERIFY(usage.bytes().has_value());
        QCOMPARE(label.text(), usage.amountText());
        QCOMPARE(label.toolTip(), QStringLiteral("Memory used by Orvik (all windows)."));

        usage.reportPressure(true);
        // A report takes effect through the event loop, hence the wait here and after the clearing
        // report.
        QTRY_VERIFY(usage.underPressure());
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        QVERIFY(label.grab().save(folder + QStringLiteral("/memory-usage-pressure.png")));
        QCOMPARE(label.toolTip(), QStringLiteral("Memory used by Orvik. The system reports memory pressure."));
        QVERIFY(usage.accessibleValue().endsWith(QStringLiteral(", system memory pressure")));
        QCOMPARE(usage.textColor(false, label.palette()), QColor::fromRgbF(0.6f, 0.25f, 0.0f, 1.0f));
        usage.reportPressure(false);
        QTRY_VERIFY(!usage.underPressure());
        QCOMPARE(usage.textColor(false, label.palette()), label.palette().color(QPalette::PlaceholderText));

        // An event handled after the indicator went off changes nothing.
        usage.reportPressure(true);
        usage.setEnabled(false);
        // Delivers the report queued before the switch-off; without this the next check would pass
        // with the event never handled.
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!usage.underPressure());
        QCOMPARE(label.text(), QStringLiteral("\u2014 MB"));
    }
};

ORVIK_QTEST_MAIN(MemoryUsageTest)
#include "tst_memoryusage.moc"
