/*
 * Samples the resident memory of the process, watches the kernel's memory pressure, and shows both
 * in a small label. A label becomes a viewer when shown and stops being one when hidden;
 * updateMonitoring turns the setting and the set of viewers into a running timer, with a pressure
 * trigger where the system grants one, or into nothing. Timer ticks and triggers lead to setBytes
 * and setUnderPressure, which signal only a changed value, and the label refreshes from those
 * signals.
 */
#include "Orvik/Shell/MemoryUsage.h"

#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Shell/Appearance.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QSettings>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace orvik {

namespace {

// The kernel reports a trigger when memory stalls add up to this much in one window. Windows
// that are whole multiples of two seconds are the ones an unprivileged process may ask for.
constexpr char pressureTrigger[] = "some 150000 2000000";

// The first line that starts with the key decides, even when malformed. "VmRSS:   2048 kB" leaves
// "2048 kB" after simplified(), splits into two parts and gives 2048 * 1024 = 2097152 bytes.
std::optional<quint64> valueAfter(const QByteArray& text, const QByteArray& key) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(key))
            continue;
        const QList<QByteArray> parts = line.mid(key.size()).simplified().split(' ');
        if (parts.size() != 2 || parts.at(1) != "kB")
            return std::nullopt;
        bool ok = false;
        const qulonglong kilobytes = parts.at(0).toULongLong(&ok);
        // Checked before multiplying, because an unsigned product past the maximum would wrap to a
        // small, believable number.
        if (!ok || kilobytes > std::numeric_limits<quint64>::max() / 1024)
            return std::nullopt;
        return quint64(kilobytes) * 1024;
    }
    return std::nullopt;
}

std::optional<QByteArray> readProcFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Files under /proc report no size; read until the end.
    return file.readAll();
}

} // namespace

MemoryUsage::MemoryUsage(QSettings* defaults, QObject* parent, QString pressureSource)
    : QObject(parent), defaults_(defaults), pressureSource_(std::move(pressureSource)) {
    enabled_ = defaults_ && defaults_->value(settingKey, false).toBool();
    // No viewer can be registered yet, so this only sets the idle state; measuring waits for
    // addViewer.
    updateMonitoring();
}

MemoryUsage::~MemoryUsage() { stopPressureSource(); }

// The settings object is released from its owner and not deleted here, so defaults_ stays valid.
// The instance is a child of qApp and goes with it; don't use the reference after that.
MemoryUsage& MemoryUsage::shared() {
    static QSettings* settings = Settings::store().release();
    static MemoryUsage* instance = new MemoryUsage(settings, qApp);
    return *instance;
}

void MemoryUsage::setEnabled(bool enabled) {
    const bool changed = enabled != enabled_;
    enabled_ = enabled;
    if (defaults_)
        defaults_->setValue(settingKey, enabled);
    updateMonitoring();
    if (changed)
        Q_EMIT enabledChanged();
}

void MemoryUsage::addViewer(const QObject* viewer) {
    if (!viewer || viewers_.contains(viewer))
        return;
    viewers_.insert(viewer);
    // A further viewer joins the running timer; restarting would blank the figure the others show.
    if (!sampling_)
        updateMonitoring();
}

void MemoryUsage::removeViewer(const QObject* viewer) {
    // A label that is hidden and then destroyed calls this twice; the second call finds nothing to
    // remove and must not restart monitoring.
    if (!viewers_.remove(viewer) || !viewers_.isEmpty())
        return;
    updateMonitoring();
}

// Tears everything down before deciding whether to start again, so a repeated call can't leave two
// timers or two descriptors. Clearing the figures takes viewers back to the placeholder and drops
// an old warning.
void MemoryUsage::updateMonitoring() {
    ++monitoringGeneration_;
    delete sampling_;
    sampling_ = nullptr;
    stopPressureSource();
    setBytes(std::nullopt);
    setUnderPressure(false);
    // Nothing is measured that no one sees.
    if (!enabled_ || viewers_.isEmpty())
        return;

    startPressureSource();
    // The timer is also the context of the single shot below, so deleting it cancels a first
    // sample that has not run yet.
    sampling_ = new QTimer(this);
    sampling_->setInterval(sampleInterval);
    connect(sampling_, &QTimer::timeout, this, &MemoryUsage::sample);
    sampling_->start();
    // The first sample lands on the next turn of the event loop, so turning the indicator on
    // shows the placeholder first.
    QTimer::singleShot(0, sampling_, [this] { sample(); });
}

// With samples at 3, 6 and 9 seconds, a trigger at 4 keeps the warning through the sample at 6,
// which clears pressureSeen_; the sample at 9 finds no trigger and ends it. Without a pressure
// file pressure_ is null, and this method ends no warning.
void MemoryUsage::sample() {
    setBytes(currentFootprint());
    // A sampling period without a trigger counts as a normal event: the pressure has passed.
    if (pressure_ && !pressureSeen_)
        reportPressure(false);
    pressureSeen_ = false;
}

void MemoryUsage::reportPressure(bool warning) {
    QMetaObject::invokeMethod(
        this,
        [this, warning] {
            if (enabled_)
                setUnderPressure(warning);
        },
        Qt::QueuedConnection);
}

void MemoryUsage::startPressureSource() {
    if (pressureSource_.isEmpty())
        return;
    const int fd = ::open(QFile::encodeName(pressureSource_).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // no pressure information on this system: no events
    // The trigger is registered by writing it, terminating zero included.
    if (::write(fd, pressureTrigger, sizeof pressureTrigger) < 0) {
        ::close(fd);
        return;
    }
    pressureFile_ = fd;
    pressureSeen_ = false;
    // The kernel signals a trigger as priority data (POLLPRI), which Qt watches as an exception.
    pressure_ = new QSocketNotifier(fd, QSocketNotifier::Exception, this);
    connect(pressure_, &QSocketNotifier::activated, this, &MemoryUsage::pressureReadable);
}

void MemoryUsage::stopPressureSource() {
    // The notifier goes first, so the event loop doesn't watch a closed number that a later open
    // could reuse. The reset members make a second call harmless.
    delete pressure_;
    pressure_ = nullptr;
    if (pressureFile_ >= 0)
        ::close(pressureFile_);
    pressureFile_ = -1;
}

void MemoryUsage::pressureReadable() {
    // Set at once, while the warning itself is queued, so a sample in between doesn't take this
    // period for a quiet one.
    pressureSeen_ = true;
    reportPressure(true);
}

void MemoryUsage::setBytes(std::optional<quint64> bytes) {
    if (bytes == bytes_)
        return;
    bytes_ = bytes;
    Q_EMIT bytesChanged();
}

void MemoryUsage::setUnderPressure(bool underPressure) {
    if (underPressure == underPressure_)
        return;
    underPressure_ = underPressure;
    Q_EMIT underPressureChanged();
}

std::optional<quint64> MemoryUsage::parseResidentBytes(const QByteArray& procText) {
    if (auto bytes = valueAfter(procText, "VmRSS:"))
        return bytes;
    return valueAfter(procText, "Rss:");
}

std::optional<quint64> MemoryUsage::currentFootprint() {
    if (const auto status = readProcFile(QStringLiteral("/proc/self/status")))
        if (const auto bytes = valueAfter(*status, "VmRSS:"))
            return bytes;
    if (const auto rollup = readProcFile(QStringLiteral("/proc/self/smaps_rollup")))
        return valueAfter(*rollup, "Rss:");
    return std::nullopt;
}

QString MemoryUsage::amountText(std::optional<quint64> bytes) {
    if (!bytes)
        return QStringLiteral("\u2014 MB");
    // formattedDataSize takes a signed number, and a larger value would turn negative. 13107200
    // bytes is 12.5 * 1024 * 1024, shown as "12.5 MB" where the locale uses a decimal point.
    const quint64 capped = std::min<quint64>(*bytes, quint64(std::numeric_limits<qint64>::max()));
    return QLocale().formattedDataSize(qint64(capped), 1, QLocale::DataSizeTraditionalFormat);
}

QString MemoryUsage::helpText() const {
    return underPressure_ ? QStringLiteral("Memory used by Orvik. The system reports memory pressure.")
                          : QStringLiteral("Memory used by Orvik (all windows).");
}

QString MemoryUsage::accessibleValue() const {
    return underPressure_ ? amountText() + QStringLiteral(", system memory pressure") : amountText();
}

QColor MemoryUsage::textColor(bool dark, const QPalette& palette) const {
    if (!underPressure_)
        return palette.color(QPalette::PlaceholderText);
    return dark ? QColor(255, 159, 10) : QColor::fromRgbF(0.6f, 0.25f, 0.0f, 1.0f);
}

// MARK: MemoryUsageLabel

MemoryUsageLabel::MemoryUsageLabel(MemoryUsage& usage, QWidget* parent) : QWidget(parent), usage_(usage) {
    setObjectName(QStringLiteral("memoryUsage"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addStretch(1);

    // A caption size: eleven points where the desktop's text is thirteen.
    QFont font = QApplication::font();
    // A font sized in pixels reports -1 here and keeps its size; 13 points become 11, and 10
    // become about 8.5.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 11.0 / 13.0);

    symbol_ = new QLabel(this);
    const QIcon warning = QIcon::fromTheme(QStringLiteral("dialog-warning"),
                                           style()->standardIcon(QStyle::SP_MessageBoxWarning));
    const int side = QFontMetrics(font).height();
    symbol_->setPixmap(warning.pixmap(side, side));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    amount_ = new QLabel(this);
    amount_->setFont(font);
    amount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(amount_, 0, Qt::AlignVCenter);

    setMinimumWidth(68);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Memory used by Orvik"));

    connect(&usage_, &MemoryUsage::bytesChanged, this, &MemoryUsageLabel::refresh);
    connect(&usage_, &MemoryUsage::underPressureChanged, this, &MemoryUsageLabel::refresh);
    connect(&Appearance::instance(), &Appearance::changed, this, &MemoryUsageLabel::refresh);
    refresh();
}

// usage_ must outlive the label. Without this call the viewer set could keep a dangling pointer,
// and sampling could run on for nobody.
MemoryUsageLabel::~MemoryUsageLabel() { usage_.removeViewer(this); }

QString MemoryUsageLabel::text() const { return amount_->text(); }

void MemoryUsageLabel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    usage_.addViewer(this);
}

void MemoryUsageLabel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    usage_.removeViewer(this);
}

void MemoryUsageLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

void MemoryUsageLabel::refresh() {
    const bool pressure = usage_.underPressure();
    symbol_->setVisible(pressure);
    amount_->setText(usage_.amountText());
    QPalette colors = amount_->palette();
    colors.setColor(QPalette::WindowText, usage_.textColor(Appearance::isDark(palette()), palette()));
    amount_->setPalette(colors);
    setToolTip(usage_.helpText());
    setAccessibleDescription(usage_.accessibleValue());
    // The size policy is fixed, so the layout must ask for the size hint again when the text or
    // the symbol's visibility changes.
    updateGeometry();
}

} // namespace orvik
