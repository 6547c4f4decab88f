/*
 * Builds the content shown while no database is open and turns a file panel or a drag and drop
 * into one signal carrying paths. The constructor stacks toolbar, rule and introduction in a
 * layout, then adds the drop overlay as a child outside it, so the overlay has to be sized by
 * hand. The drag handlers share one test of the dragged data, which keeps what is accepted while
 * hovering in step with what is opened on release. The emblem and the overlay paint themselves
 * from the palette's highlight colour.
 */
#include "Orvik/Shell/WelcomeWindow.h"

#include "Orvik/Shell/Appearance.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>

namespace orvik {

namespace {

constexpr int stackSpacing = 16;

// The file a drop would open: the first item only, and only when it names a local file.
std::optional<QString> droppedPath(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls())
        return std::nullopt;
    const QList<QUrl> urls = data->urls();
    // Later items are not looked at: a web link followed by a local file is refused, while a local
    // file followed by a web link yields the file.
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return std::nullopt;
    const QString path = urls.first().toLocalFile();
    // A URL with the file scheme counts as local even when it has no path, so an empty path is
    // turned down separately.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// A database drum: three stacked discs, outlined in `color`.
void drawDrum(QPainter& painter, const QRectF& box, const QColor& color, qreal width) {
    // Pen, brush and render hints are restored at the end, so the caller's painter settings
    // survive the call.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const qreal rim = box.height() * 0.24;
    const QRectF top(box.left(), box.top(), box.width(), rim);
    painter.drawEllipse(top);
    const qreal bottom = box.bottom() - rim / 2;
    QPainterPath sides;
    sides.moveTo(box.left(), box.top() + rim / 2);
    sides.lineTo(box.left(), bottom);
    // Qt counts angles counter-clockwise from the right, so starting at 180 and sweeping 180 runs
    // from the left edge through the lowest point to the right edge. The path then stands at the
    // right side, ready for the line back up.
    sides.arcTo(QRectF(box.left(), bottom - rim / 2, box.width(), rim), 180, 180);
    sides.lineTo(box.right(), box.top() + rim / 2);
    painter.drawPath(sides);
    // The height between the rim centres is cut in three. For a box 100 high starting at 0, the
    // rim is 24, the centres lie at 12 and 88, and the two bands fall at about 37.3 and 62.7.
    const qreal step = (bottom - (box.top() + rim / 2)) / 3;
    for (int band = 1; band <= 2; ++band) {
        const qreal y = box.top() + rim / 2 + step * band;
        QPainterPath arc;
        // Starts the path at the arc's left end; without it arcTo would first draw a line from the
        // origin.
        arc.arcMoveTo(QRectF(box.left(), y - rim / 2, box.width(), rim), 180);
        arc.arcTo(QRectF(box.left(), y - rim / 2, box.width(), rim), 180, 180);
        painter.drawPath(arc);
    }
    painter.restore();
}

// The program's mark: a drum on a tile of the accent colour.
class Emblem : public QWidget {
public:
    explicit Emblem(QWidget* parent) : QWidget(parent) {
        setFixedSize(76, 76);
        setAccessibleName(QStringLiteral("Orvik"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The widget is 76 by 76, so the tile is 68 by 68 at (4, 3). The deeper margin below
        // leaves room for the shadow, which is shifted down by 1.5.
        const QRectF tile = QRectF(rect()).adjusted(4, 3, -4, -5);
        // Naming the Active group keeps the accent when the window loses focus; a lookup by role
        // alone would follow the widget's current state.
        const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawRoundedRect(tile.translated(0, 1.5), 15, 15);
        QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
        fill.setColorAt(0, accent.lighter(128));
        fill.setColorAt(1, accent.darker(112));
        painter.setBrush(fill);
        painter.drawRoundedRect(tile, 15, 15);
        // For the 68-wide tile the inset is 18.36, which leaves the drum about 31.3 wide and, with
        // the smaller vertical inset, 36.8 high.
        const qreal inset = tile.width() * 0.27;
        drawDrum(painter, tile.adjusted(inset, inset * 0.85, -inset, -inset * 0.85), Qt::white, 2.6);
    }
};

// The frame drawn over the window while a file is dragged across it.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget* parent) : QWidget(parent) {
        // The overlay spans the whole window, so without this it would take the clicks meant for
        // the widgets below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
        QColor wash = accent;
        wash.setAlpha(26);
        QPen pen(accent, 2.5, Qt::DashLine, Qt::RoundCap);
        pen.setDashPattern({4, 3});
        painter.setPen(pen);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()).adjusted(8, 8, -8, -8), 12, 12);
    }
};

} // namespace

WelcomeWindow::WelcomeWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("welcomeWindow"));
    setWindowTitle(windowTitleText());
    // Qt offers a drag to the nearest ancestor that accepts drops, so setting this on the window
    // also covers the labels, which do not accept drops themselves.
    setAcceptDrops(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("welcomeToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(16, 16));
    // Takes up the free width, which pushes the appearance button to the trailing end of the
    // toolbar.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    appearance_ = new AppearanceButton(toolbar_);
    toolbar_->addWidget(appearance_);
    layout->addWidget(toolbar_);
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    rule->setForegroundRole(QPalette::Mid);
    layout->addWidget(rule);

    QWidget* body = buildIntroduction(this);
    body->setObjectName(QStringLiteral("welcomeBody"));
    body->setMinimumSize(620, 380);
    layout->addWidget(body, 1);

    // Stays out of the layout, which would otherwise give it a strip of its own below the body.
    // resizeEvent uses the pointer without a test, so it must be set before the constructor
    // returns.
    dropOverlay_ = new DropOverlay(this);
}

WelcomeWindow::~WelcomeWindow() = default;

QString WelcomeWindow::windowTitleText() { return QStringLiteral("Orvik"); }

QWidget* WelcomeWindow::buildIntroduction(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 24, 32, 32);
    column->setSpacing(stackSpacing);
    // This stretch and the equal one at the end share the spare height and keep the column
    // vertically centred.
    column->addStretch(1);

    auto* emblem = new Emblem(page);
    column->addWidget(emblem, 0, Qt::AlignHCenter);

    auto* title = new QLabel(windowTitleText(), page);
    title->setObjectName(QStringLiteral("welcomeTitle"));
    QFont large = title->font();
    large.setPointSizeF(large.pointSizeF() * 2.4);
    large.setWeight(QFont::Bold);
    title->setFont(large);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* hint = new QLabel(QStringLiteral("Drop a SQLite database here"), page);
    hint->setObjectName(QStringLiteral("welcomeHint"));
    hint->setForegroundRole(QPalette::PlaceholderText);
    QFont hintFont = hint->font();
    hintFont.setPointSizeF(hintFont.pointSizeF() * 1.1);
    hint->setFont(hintFont);
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);

    open_ = new QPushButton(QStringLiteral("Open Database…"), page);
    open_->setObjectName(QStringLiteral("openDatabaseButton"));
    open_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Reads the shortcut back from the button, so it has to follow setShortcut; the native form
    // shows the key names of the platform.
    open_->setToolTip(QStringLiteral("Open Database… (%1)").arg(open_->shortcut().toString(QKeySequence::NativeText)));
    open_->setDefault(true);
    open_->setMinimumWidth(170);
    open_->setMinimumHeight(open_->sizeHint().height() + 6);
    connect(open_, &QPushButton::clicked, this, &WelcomeWindow::showOpenPanel);
    column->addWidget(open_, 0, Qt::AlignHCenter);

    column->addStretch(1);
    return page;
}

QFileDialog* WelcomeWindow::openPanel() const { return panel_.data(); }

void WelcomeWindow::showOpenPanel() {
    if (panel_) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    auto* panel = new QFileDialog(this, QStringLiteral("Open"));
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
        if (!files.isEmpty())
            Q_EMIT openRequested(files);
    });
    // The finished signal comes on both confirming and cancelling, so either way the dialog is
    // released. Once it is deleted the QPointer in panel_ turns null, and the next call builds a
    // new panel.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    panel_ = panel;
    // Returns at once instead of running a nested event loop; the choice arrives through the
    // signals connected above, which must therefore be in place first.
    panel->open();
}

void WelcomeWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedPath(event->mimeData())) {
        event->acceptProposedAction();
        setDropHighlighted(true);
    } else {
        event->ignore();
    }
}

void WelcomeWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (droppedPath(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void WelcomeWindow::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropHighlighted(false);
    QWidget::dragLeaveEvent(event);
}

void WelcomeWindow::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the highlight is cleared here, before the test,
    // to cover a refused drop as well.
    setDropHighlighted(false);
    // The path is copied out now because the mime data belongs to the event, while the queued call
    // runs after this handler has returned. That call is discarded if the window is destroyed
    // first.
    const std::optional<QString> path = droppedPath(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Opening may show an alert or replace this very content, so it waits until the drag
    // machinery has finished with the event.
    QMetaObject::invokeMethod(
        this, [this, file = *path] { Q_EMIT openRequested({file}); }, Qt::QueuedConnection);
}

void WelcomeWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    dropOverlay_->setGeometry(rect());
}

void WelcomeWindow::setDropHighlighted(bool on) {
    dropOverlay_->setGeometry(rect());
    dropOverlay_->setVisible(on);
    // Raising puts the frame above its sibling widgets, which would otherwise paint over it if
    // they stood higher in the stacking order.
    if (on)
        dropOverlay_->raise();
}

} // namespace orvik
