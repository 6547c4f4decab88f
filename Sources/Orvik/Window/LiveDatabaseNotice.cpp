/*
 * Shows what the live database model has observed about the database's files: a row with a WAL
 * button, a message and an action, and a popover with the details. Signals from the model, the
 * workspace and its transfer model all lead to refresh, which works out the whole display from
 * current state, so their order does not matter. Whether the popover is open is kept in details_,
 * changed by setDetailsShown and cleared when the popover hides by itself. Reloading, reopening
 * and snapshots are left to the workspace.
 */
#include "Orvik/Window/LiveDatabaseNotice.h"

#include "Orvik/Kit/Divider.h"
#include "Orvik/Kit/Icons.h"

#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvik {

namespace {

constexpr int popoverWidth = 320;

QFont captionFont() {
    QFont font = QApplication::font();
    // A font sized in pixels reports a point size of -1 and is returned unchanged. A 13-point font
    // becomes 13 * 10 / 13 + 1 = 11 points.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 10.0 / 13.0 + 1.0);
    return font;
}

} // namespace

LiveDatabaseNotice::LiveDatabaseNotice(Workspace& workspace, QWidget* parent)
    : QWidget(parent), workspace_(workspace), model_(workspace.liveDatabase()) {
    setObjectName(QStringLiteral("liveDatabaseNotice"));
    // The row's widgets inherit this font. The popover is a window of its own and does not, so
    // buildPopover sets its fonts itself.
    setFont(captionFont());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    row_ = new QWidget(this);
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(7, 7, 7, 7);
    row->setSpacing(10);

    wal_ = new QToolButton(row_);
    wal_->setText(QStringLiteral("WAL"));
    wal_->setIcon(symbolIcon(Symbol::waveform));
    wal_->setIconSize(QSize(14, 14));
    wal_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    wal_->setToolTip(QStringLiteral("Live database information"));
    wal_->setAccessibleName(QStringLiteral("WAL"));
    connect(wal_, &QToolButton::clicked, this, [this] { setDetailsShown(!details_); });
    row->addWidget(wal_, 0, Qt::AlignVCenter);

    message_ = new QLabel(row_);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(message_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    action_ = new QPushButton(row_);
    action_->setAutoDefault(false);
    // The workspace decides between reloading and reopening.
    connect(action_, &QPushButton::clicked, this, [this] { workspace_.refresh(); });
    row->addWidget(action_, 0, Qt::AlignVCenter);

    outer->addWidget(row_);
    outer->addWidget(divider(this));

    // Must come before the first refresh, which ends by filling in the popover's labels.
    buildPopover();

    connect(&model_, &LiveDatabaseModel::observationChanged, this, &LiveDatabaseNotice::refresh);
    connect(&model_, &LiveDatabaseModel::acknowledgedChanged, this, &LiveDatabaseNotice::refresh);
    // This signal and the next two do not alter the message; they only decide whether the action
    // button is enabled.
    connect(&workspace_, &Workspace::writingChanged, this, &LiveDatabaseNotice::refresh);
    connect(&workspace_, &Workspace::draftChanged, this, &LiveDatabaseNotice::refresh);
    connect(&workspace_.transfer(), &TransferModel::busyChanged, this, &LiveDatabaseNotice::refresh);
    refresh();
}

LiveDatabaseNotice::~LiveDatabaseNotice() = default;

void LiveDatabaseNotice::buildPopover() {
    // The popup flag makes it a separate top-level window, while the notice as parent still owns
    // and deletes it.
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setObjectName(QStringLiteral("liveDatabaseDetails"));
    popover_->setFrameShape(QFrame::StyledPanel);
    popover_->setFixedWidth(popoverWidth);
    // Lets eventFilter see the popover hide when it was not setDetailsShown that closed it.
    popover_->installEventFilter(this);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Live database files"), popover_);
    QFont headline = QApplication::font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);

    walSize_ = new QLabel(popover_);
    shm_ = new QLabel(popover_);
    lastChange_ = new QLabel(popover_);
    for (QLabel* label : {walSize_, shm_, lastChange_}) {
        label->setFont(QApplication::font());
        layout->addWidget(label);
    }

    caution_ = new QLabel(QStringLiteral("WAL files do not prove another app is writing. Orvik reads through SQLite; "
                                         "only committed data is visible. File changes can include Orvik's own "
                                         "edits."),
                          popover_);
    caution_->setWordWrap(true);
    caution_->setFont(captionFont());
    caution_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(caution_);

    createSnapshot_ = new QPushButton(QStringLiteral("Create Snapshot\u2026"), popover_);
    createSnapshot_->setFont(QApplication::font());
    createSnapshot_->setAutoDefault(false);
    connect(createSnapshot_, &QPushButton::clicked, this, &LiveDatabaseNotice::createSnapshot);
    layout->addWidget(createSnapshot_, 0, Qt::AlignLeft);
}

bool LiveDatabaseNotice::hasContent() const {
    const auto& observation = model_.observation();
    // Tests whether a WAL size is present, not its value: a WAL file of zero bytes still shows the
    // notice.
    return model_.changed() || (observation && (observation->walBytes || observation->unavailable));
}

// The label keeps its last text while hidden, so visibility decides. It is asked relative to the
// row, which gives the right answer even while the window is not on screen.
QString LiveDatabaseNotice::message() const { return message_->isVisibleTo(row_) ? message_->text() : QString(); }

void LiveDatabaseNotice::refresh() {
    const auto observation = model_.observation();
    const bool changed = model_.changed();
    const bool reopen = model_.requiresReopen();
    setVisible(hasContent());

    wal_->setVisible(observation && observation->walBytes);
    // A change takes precedence over files that cannot be monitored, as there is room for one
    // message. When neither applies the old texts stay in place, and the visibility set below
    // hides them.
    if (changed) {
        message_->setText(reopen ? QStringLiteral("Database file moved, removed or replaced. Reopen to continue.")
                                 : QStringLiteral("Database files changed. Refresh to see current data."));
        action_->setText(reopen ? QStringLiteral("Reopen Read Only") : QStringLiteral("Refresh"));
        // Room around the title, whichever it is, like the window's other push buttons.
        action_->setMinimumWidth(action_->fontMetrics().horizontalAdvance(action_->text()) + 28);
        // Off while a write, a transfer or a draft exists. Each of these has a signal connected to
        // refresh, so the button comes back without a new file change.
        action_->setEnabled(!workspace_.writing() && !workspace_.transfer().busy() && !workspace_.draft());
    } else if (observation && observation->unavailable) {
        message_->setText(QStringLiteral("Some database files cannot be monitored."));
    }
    message_->setVisible(changed || (observation && observation->unavailable));
    action_->setVisible(changed);

    // The popover hangs from the "WAL" button; without it there is nothing to hang from.
    if (details_ && !wal_->isVisibleTo(this))
        setDetailsShown(false);
    refreshPopover();
}

void LiveDatabaseNotice::refreshPopover() {
    const auto observation = model_.observation();
    // Zero stands in when no size is known; refresh has closed the popover by then, so that text
    // is not on display.
    const qint64 walBytes = observation && observation->walBytes ? *observation->walBytes : 0;
    // SI units count in thousands: 1500000 bytes read as 1.5 MB, with the locale's decimal sign.
    walSize_->setText(QStringLiteral("WAL: ") + QLocale().formattedDataSize(walBytes, 1, QLocale::DataSizeSIFormat));
    shm_->setText(observation && observation->shmPresent ? QStringLiteral("Shared-memory file present")
                                                         : QStringLiteral("No shared-memory file observed"));
    const bool hasLastChange = observation && observation->lastChange;
    lastChange_->setVisible(hasLastChange);
    // The text is set only when there is a time to show. It gives the local time of day, without
    // the date.
    if (hasLastChange)
        lastChange_->setText(QStringLiteral("Files last changed ") +
                             QLocale().toString(observation->lastChange->toLocalTime().time(), QLocale::ShortFormat));
    createSnapshot_->setEnabled(!model_.requiresReopen());
    // The last-change line comes and goes, so the height is fitted again.
    popover_->adjustSize();
}

void LiveDatabaseNotice::setDetailsShown(bool shown) {
    if (shown == details_)
        return;
    // Set before hide(), whose event reaches eventFilter while the call is still running and finds
    // the state already false.
    details_ = shown;
    if (!shown) {
        popover_->hide();
        return;
    }
    // Texts and size are brought up to date before the popover appears, so it does not open with
    // old values.
    refreshPopover();
    popover_->adjustSize();
    // Below the button, its leading edge on the button's.
    QPoint origin = wal_->mapToGlobal(QPoint(0, wal_->height() + 2));
    // A top-level window is placed in screen coordinates, hence the mapping from the button; the 2
    // leaves a small gap below it.
    popover_->move(origin);
    popover_->show();
}

QStringList LiveDatabaseNotice::detailsLines() const {
    QStringList lines;
    // Reads the popover's own labels in the order they were created, from the title to the
    // caution. Visibility is asked relative to the popover, so the lines can be read while it is
    // closed and a hidden last-change line is left out.
    for (const QLabel* label : popover_->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->isVisibleTo(popover_))
            lines.append(label->text());
    return lines;
}

void LiveDatabaseNotice::createSnapshot() {
    // An open popup takes the mouse and keyboard input, so it is closed before the snapshots are
    // shown.
    setDetailsShown(false);
    workspace_.showSnapshots();
}

bool LiveDatabaseNotice::eventFilter(QObject* watched, QEvent* event) {
    // A popup closes itself on a click outside it; the state follows.
    if (watched == popover_ && event->type() == QEvent::Hide)
        details_ = false;
    // The filter only watches: the event is passed on, and the popover still handles its own
    // hiding.
    return QWidget::eventFilter(watched, event);
}

} // namespace orvik
