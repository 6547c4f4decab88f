#include "OrvikCore/Document/LiveDatabaseModel.h"

#include "Orvik/Support/AppTestMain.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace orvik;

namespace {

constexpr std::chrono::milliseconds Interval{20};

void append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// For checks that something did NOT happen: returns once `model` has taken a few more samples.
bool letSeveralSamplesPass(LiveDatabaseModel& model) {
    QSignalSpy sampled(&model, &LiveDatabaseModel::sampled);
    return QTest::qWaitFor([&] { return sampled.count() >= 3; }, 60'000);
}

// For checks that a stopped or destroyed model did NOT act: returns once a sample asked of
// `monitor` now has been answered on the GUI thread. The monitor answers one sample at a time,
// so a sample in flight before it has been answered, and its answer handled, by then; and a
// sampling timer of the model would have fired during the interval this waits at the least.
bool drain(const std::shared_ptr<DatabaseMonitor>& monitor) {
    QObject context;
    bool answered = false;
    bool timerFired = false;
    QTimer::singleShot(2 * Interval, &context, [&] { timerFired = true; });
    monitor->sample().then(&context, [&](const QFuture<DatabaseObservation>&) { answered = true; });
    return QTest::qWaitFor([&] { return answered && timerFired; }, 60'000);
}

struct Calls {
    int changes = 0;
    int replacements = 0;
};

} // namespace

class LiveDatabaseModelTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;
    Calls calls_;
    std::shared_ptr<DatabaseMonitor> monitor_; // of the last start

    void startOn(LiveDatabaseModel& model, const QString& path) {
        monitor_ = std::make_shared<DatabaseMonitor>(path);
        model.start(monitor_, [this] { ++calls_.changes; }, [this] { ++calls_.replacements; });
    }

private Q_SLOTS:
    void init() {
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("a.sqlite"));
        QFile::remove(path_);
        append(path_, QByteArray(4096, 'a'));
        calls_ = {};
    }

    void writesAreReportedUntilAcknowledged() {
        LiveDatabaseModel model(Interval);
        QSignalSpy published(&model, &LiveDatabaseModel::observationChanged);
        startOn(model, path_);
        QVERIFY(!model.observation());

        QTRY_VERIFY(model.observation());
        QCOMPARE(model.observation()->revision, quint64(0));
        QVERIFY(!model.changed());
        QVERIFY(!model.requiresReopen());
        QVERIFY(letSeveralSamplesPass(model));
        QCOMPARE(published.count(), 1); // equal samples are not republished
        QCOMPARE(calls_.changes, 0);     // the first sample is never a change

        append(path_, QByteArray(4096, 'b'));
        QTRY_COMPARE(calls_.changes, 1);
        const quint64 revision = model.observation()->revision;
        QCOMPARE(revision, quint64(1));
        QVERIFY(model.changed());
        QVERIFY(!model.requiresReopen());
        QVERIFY(letSeveralSamplesPass(model));
        QCOMPARE(calls_.changes, 1); // once per change, not once per sample

        QSignalSpy acknowledged(&model, &LiveDatabaseModel::acknowledgedChanged);
        model.setAcknowledged(revision);
        QCOMPARE(acknowledged.count(), 1);
        QVERIFY(!model.changed());

        append(path_, QByteArray(4096, 'c'));
        QTRY_COMPARE(calls_.changes, 2);
        QVERIFY(model.changed());
        QCOMPARE(calls_.replacements, 0);
    }

    void replacementIsReportedOnceAndStays() {
        LiveDatabaseModel model(Interval);
        startOn(model, path_);
        QTRY_VERIFY(model.observation());

        const QString other = dir_.filePath(QStringLiteral("other.sqlite"));
        append(other, QByteArray(4096, 'z'));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path_).constData()) == 0);
        QTRY_COMPARE(calls_.replacements, 1);
        QVERIFY(model.requiresReopen());
        QVERIFY(model.changed());
        QCOMPARE(calls_.changes, 0); // a replacement is not also a change

        // Acknowledging cannot clear it, and further writes call neither callback.
        model.setAcknowledged(model.observation()->revision);
        append(path_, QByteArray(4096, 'y'));
        QVERIFY(letSeveralSamplesPass(model));
        QCOMPARE(calls_.replacements, 1);
        QCOMPARE(calls_.changes, 0);
        QVERIFY(model.requiresReopen());
        QVERIFY(model.changed());
    }

    void aFileMissingAtTheFirstSampleIsAReplacement() {
        QVERIFY(QFile::remove(path_));
        LiveDatabaseModel model(Interval);
        startOn(model, path_);
        QTRY_COMPARE(calls_.replacements, 1);
        QVERIFY(model.requiresReopen());
        QCOMPARE(calls_.changes, 0);
    }

    void stopForgetsAndDropsALateSample() {
        LiveDatabaseModel model(Interval);
        startOn(model, path_);
        QTRY_VERIFY(model.observation());
        model.setAcknowledged(7);

        QSignalSpy published(&model, &LiveDatabaseModel::observationChanged);
        model.stop();
        QVERIFY(!model.observation());
        QCOMPARE(model.acknowledged(), quint64(0));
        QVERIFY(!model.changed());
        QCOMPARE(published.count(), 1);

        // Stopped with its first sample in flight, on a file whose sample would report a
        // replacement: nothing is published and no callback runs.
        QVERIFY(QFile::remove(path_));
        startOn(model, path_);
        model.stop();
        QVERIFY(drain(monitor_));
        QVERIFY(!model.observation());
        QCOMPARE(published.count(), 1);
        QCOMPARE(calls_.replacements, 0);
        QCOMPARE(calls_.changes, 0);
    }

    void startReplacesTheRunningSampling() {
        LiveDatabaseModel model(Interval);
        startOn(model, path_);
        QTRY_VERIFY(model.observation());

        const QString missing = dir_.filePath(QStringLiteral("missing.sqlite"));
        startOn(model, missing);
        QVERIFY(!model.observation());
        QTRY_COMPARE(calls_.replacements, 1);

        // Only the new task samples: writes to the first file go unnoticed.
        append(path_, QByteArray(4096, 'b'));
        QVERIFY(letSeveralSamplesPass(model));
        QCOMPARE(calls_.changes, 0);
        QCOMPARE(calls_.replacements, 1);
    }

    void destroyingTheModelEndsTheSampling() {
        auto model = std::make_unique<LiveDatabaseModel>(Interval);
        startOn(*model, path_);
        QTRY_VERIFY(model->observation());
        model.reset(); // while sleeping
        append(path_, QByteArray(4096, 'b'));

        model = std::make_unique<LiveDatabaseModel>(Interval);
        startOn(*model, path_);
        model.reset(); // while its first sample is in flight
        QVERIFY(drain(monitor_));
        QCOMPARE(calls_.changes, 0);
        QCOMPARE(calls_.replacements, 0);
    }
};

ORVIK_QTEST_MAIN(LiveDatabaseModelTest)
#include "tst_livedatabasemodel.moc"
