#pragma once

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QSettings;
class QSocketNotifier;
class QTimer;

namespace orvik {

// How much physical memory the whole application uses, and whether the system reports memory
// pressure, for the optional indicator in every database window's status area. One instance
// serves every window; it samples and listens only while the indicator is on and some label
// shows it (a label registers itself while it is visible). GUI thread only.
class MemoryUsage : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds sampleInterval{3000};
    static inline const QString settingKey = QStringLiteral("ShowMemoryUsage");

    static inline const QString systemPressureSource = QStringLiteral("/proc/pressure/memory");

    // Reads "ShowMemoryUsage" from `defaults` (kept, not owned; absent means off) and starts
    // monitoring when it is on. Pressure events come from the kernel's `pressureSource` while
    // monitoring, and from `reportPressure`; an empty source gives only the latter.
    explicit MemoryUsage(QSettings* defaults, QObject* parent = nullptr,
                         QString pressureSource = systemPressureSource);
    ~MemoryUsage() override;

    // The single instance, made on first use over the application's settings.
    static MemoryUsage& shared();

    bool enabled() const { return enabled_; }
    // Stores the value and restarts monitoring from a fresh state, even when it did not change.
    void setEnabled(bool enabled);

    // A view of the indicator became visible or hidden. Monitoring starts from a fresh state when
    // the first viewer arrives while on, and stops when the last one goes.
    void addViewer(const QObject* viewer);
    void removeViewer(const QObject* viewer);
    int viewerCount() const { return static_cast<int>(viewers_.size()); }
    // The footprint is being sampled (and pressure listened for) now.
    bool monitoring() const { return sampling_ != nullptr; }

    // The last sampled footprint in bytes; none while off or when the last sample failed.
    std::optional<quint64> bytes() const { return bytes_; }
    // The last pressure event was a warning.
    bool underPressure() const { return underPressure_; }

    // One pressure event: `warning` for a warning or critical one, false for a normal one. The
    // event is handled on a later turn of the event loop and only while still enabled.
    void reportPressure(bool warning);

    // The resident size of a process from the text of /proc/<pid>/status ("VmRSS:") or of
    // /proc/<pid>/smaps_rollup ("Rss:"); none when the line is missing or malformed.
    static std::optional<quint64> parseResidentBytes(const QByteArray& procText);
    // This process's footprint now; none when the system does not tell.
    static std::optional<quint64> currentFootprint();

    // What the indicator shows: the amount in memory units ("12.3 MB"), or "— MB" while unknown.
    static QString amountText(std::optional<quint64> bytes);
    QString amountText() const { return amountText(bytes_); }
    QString helpText() const;
    QString accessibleValue() const;
    // The text colour: a warning colour under pressure, else the palette's secondary text.
    QColor textColor(bool dark, const QPalette& palette) const;

Q_SIGNALS:
    void enabledChanged();
    void bytesChanged();
    void underPressureChanged();

private:
    void updateMonitoring();
    void sample();
    void startPressureSource();
    void stopPressureSource();
    void pressureReadable();
    void setBytes(std::optional<quint64> bytes);
    void setUnderPressure(bool underPressure);

    QSettings* defaults_;
    bool enabled_ = false;
    std::optional<quint64> bytes_;
    bool underPressure_ = false;
    QTimer* sampling_ = nullptr;
    QSocketNotifier* pressure_ = nullptr;
    int pressureFile_ = -1;
    QString pressureSource_;
    bool pressureSeen_ = false; // a trigger fired since the last sample
    quint64 monitoringGeneration_ = 0;
    QSet<const QObject*> viewers_;
};

// The small view of the indicator: a warning symbol while under pressure, then the amount in
// digits of one width, right-aligned in a fixed minimum width so the status bar does not jump.
class MemoryUsageLabel : public QWidget {
    Q_OBJECT
public:
    explicit MemoryUsageLabel(MemoryUsage& usage, QWidget* parent = nullptr);
    ~MemoryUsageLabel() override;

    QString text() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    MemoryUsage& usage_;
    QLabel* symbol_ = nullptr;
    QLabel* amount_ = nullptr;
};

} // namespace orvik
