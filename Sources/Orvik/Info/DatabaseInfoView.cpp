/*
 * Builds the whole sheet once in the constructor and afterwards only changes texts and visibility.
 * Signals of the model and the path signal of the database lead to `refreshContent`, which reads
 * the current state again, picks the part to show and fits the height. The gate's signals go to
 * `updateEditing` alone, since that row does not come from the inspection. Closing runs through
 * `dismiss`, which clears the model before the dialog hides.
 */
#include "Orvik/Info/DatabaseInfoView.h"

#include "Orvik/Info/DatabaseInfoModel.h"
#include "OrvikCore/Document/OpenDatabase.h"

#include <QApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace orvik {

namespace {

constexpr int sheetWidth = 440;
constexpr int sheetPadding = 24;
constexpr int stackSpacing = 16;
constexpr int columnSpacing = 28;
constexpr int rowSpacing = 8;

// Scales the application font by `bodyPoints` / 13, so 13 keeps its size: with a 10 point font, 17
// gives 10 * 17 / 13, about 13.1 points. A font set in pixels reports a point size of -1; its size
// is then left alone and only the weight is set.
QFont scaledFont(qreal bodyPoints, bool bold) {
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * bodyPoints / 13.0);
    font.setBold(bold);
    return font;
}

QFont titleFont() { return scaledFont(17.0, true); }
QFont headlineFont() { return scaledFont(13.0, true); }
QFont captionFont() { return scaledFont(11.0, false); }

// Uses a palette role rather than a fixed colour, so the text follows the palette in effect.
void makeSecondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

// The selectable labels show what the file holds (its name, its values, why it could not be read):
// as plain text, never as markup.
void makeSelectable(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
}

QLabel* noteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(captionFont());
    makeSecondary(label);
    return label;
}

// A small indeterminate progress indicator: twelve spokes whose brightness turns while shown.
class Spinner : public QWidget {
public:
    // A step every 80 ms over twelve spokes makes a full turn in 960 ms. The timer is a child of
    // the widget and goes with it.
    explicit Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
        setFixedSize(16, 16);
        timer_->setInterval(80);
        connect(timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % spokes;
            update();
        });
    }

protected:
    // The timer runs only between show and hide, so a hidden row causes no wakeups or repaints.
    void showEvent(QShowEvent*) override { timer_->start(); }
    void hideEvent(QHideEvent*) override { timer_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        QColor color = palette().color(QPalette::WindowText);
        // Half the side less a margin of 1 for the pen's round caps: 16 / 2 - 1 = 7, so the spokes
        // reach from 3.5 to 7 from the centre.
        const qreal outer = std::min(width(), height()) / 2.0 - 1.0;
        for (int spoke = 0; spoke < spokes; ++spoke) {
            // Steps since this spoke was the brightest. Adding `spokes` keeps the left side of %
            // from going negative: at step 2, spoke 5 gives (2 - 5 + 12) % 12 = 9.
            const int age = (step_ - spoke + spokes) % spokes;
            // Fades evenly from opaque at age 0 to a quarter at age 11; age 9 gives about 0.39.
            color.setAlphaF(1.0 - 0.75 * age / (spokes - 1));
            painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(0, -outer * 0.5), QPointF(0, -outer));
            // Rotations add up, so the same upright line lands 30 degrees further clockwise for
            // the next spoke.
            painter.rotate(360.0 / spokes);
        }
    }

private:
    static constexpr int spokes = 12;
    QTimer* timer_;
    int step_ = 0;
};

// A byte count the way file managers write it: decimal units, more digits for larger units, no
// trailing zeros ("512 bytes", "24 kB", "1.5 MB", "2.35 GB").
QString byteCountText(std::int64_t bytes) {
    const QLocale locale;
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return locale.toString(bytes) + QStringLiteral(" bytes");
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Tests the rounded value, so a number never prints as 1000 of a unit: 999,600 bytes is 999.6
    // kB, which rounds to 1000 and moves on to "1 MB". The second condition keeps `unit` inside
    // the table.
    while (std::round(value) >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    // No decimals for kB, one for MB, two from GB up: 2,350,000,000 bytes gives "2.35 GB".
    const int precision = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    QString number = locale.toString(value, 'f', precision);
    // Only digits after the decimal point may be trimmed; without this check "100" kB would shrink
    // to "1". For 2,000,000 bytes "2.0" loses its zero, then the bare decimal point, leaving "2
    // MB".
    if (precision > 0) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(locale.decimalPoint()))
            number.chop(locale.decimalPoint().size());
    }
    return number + u' ' + QLatin1String(units[unit]);
}

// Prefers the desktop theme's icon and falls back to the style's own when the theme has none.
QIcon warningIcon() {
    return QIcon::fromTheme(QStringLiteral("dialog-warning"),
                            QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
}

} // namespace

DatabaseInfoView::DatabaseInfoView(OpenDatabase& database, DatabaseInfoModel& model, QWidget* parent)
    : QDialog(parent), database_(database), model_(model) {
    setObjectName(QStringLiteral("databaseInfoSheet"));
    setWindowTitle(QStringLiteral("Database Info"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sheetPadding, sheetPadding, sheetPadding, sheetPadding);
    layout->setSpacing(stackSpacing);

    auto* title = new QLabel(QStringLiteral("Database Info"), this);
    title->setFont(titleFont());
    layout->addWidget(title);

    fileName_ = new QLabel(this);
    fileName_->setObjectName(QStringLiteral("databaseInfoFileName"));
    fileName_->setFont(headlineFont());
    makeSelectable(fileName_);
    layout->addWidget(fileName_);

    busyRow_ = new QWidget(this);
    auto* busy = new QHBoxLayout(busyRow_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(8);
    busy->addWidget(new Spinner(busyRow_));
    busyText_ = new QLabel(QStringLiteral("Reading database information\u2026"), busyRow_);
    busy->addWidget(busyText_, 1);
    layout->addWidget(busyRow_);

    errorRow_ = new QWidget(this);
    auto* error = new QHBoxLayout(errorRow_);
    error->setContentsMargins(0, 0, 0, 0);
    error->setSpacing(8);
    auto* symbol = new QLabel(errorRow_);
    // Sized to the text height so that the icon sits level with the first line of the message.
    const int iconSize = QFontMetrics(font()).height();
    symbol->setPixmap(warningIcon().pixmap(iconSize, iconSize));
    symbol->setAlignment(Qt::AlignTop);
    error->addWidget(symbol, 0, Qt::AlignTop);
    errorText_ = new QLabel(errorRow_);
    errorText_->setWordWrap(true);
    makeSecondary(errorText_);
    makeSelectable(errorText_);
    error->addWidget(errorText_, 1);
    layout->addWidget(errorRow_);

    facts_ = new QWidget(this);
    auto* factsLayout = new QVBoxLayout(facts_);
    factsLayout->setContentsMargins(0, 0, 0, 0);
    factsLayout->setSpacing(stackSpacing);
    auto* gridHost = new QWidget(facts_);
    gridHost->setObjectName(QStringLiteral("databaseInfoFacts"));
    grid_ = new QGridLayout(gridHost);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(columnSpacing);
    grid_->setVerticalSpacing(rowSpacing);
    grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Creates the rows with empty values to fix their order, as `row` appends labels it does not
    // know. The labels must match those in `refreshContent` and `updateEditing` exactly, or a
    // second row would appear at the bottom.
    for (const char* label : {"Size", "SQLite runtime", "Journal mode", "Page size", "Tables", "Views", "Indexes",
                              "Triggers", "WAL size", "SHM size", "Declared foreign keys", "Declared FTS", "Editing"})
        row(QString::fromLatin1(label), QString());
    factsLayout->addWidget(gridHost);
    declarationsNote_ = noteLabel(
        QStringLiteral("Includes FTS shadow tables and automatic indexes. Foreign keys and FTS describe declarations, "
                       "not integrity or extension availability. File sizes may change while another app writes."),
        facts_);
    factsLayout->addWidget(declarationsNote_);
    incompleteNote_ = noteLabel(
        QStringLiteral("Capability inspection reached its schema limit; detected features may be incomplete."), facts_);
    factsLayout->addWidget(incompleteNote_);
    layout->addWidget(facts_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    // A focused auto-default button would take Return from "Done", which is the default below.
    refresh_->setAutoDefault(false);
    buttons->addWidget(refresh_);
    buttons->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    buttons->addWidget(done_);
    layout->addLayout(buttons);

    // Asks the database for its session at each click, so the inspection uses the current one;
    // with no session the click does nothing.
    connect(refresh_, &QPushButton::clicked, this, [this] {
        if (const std::shared_ptr<DatabaseSession>& session = database_.session())
            model_.load(session);
    });
    connect(done_, &QPushButton::clicked, this, &DatabaseInfoView::dismiss);

    connect(&model_, &DatabaseInfoModel::busyChanged, this, &DatabaseInfoView::refreshContent);
    connect(&model_, &DatabaseInfoModel::errorChanged, this, &DatabaseInfoView::refreshContent);
    connect(&model_, &DatabaseInfoModel::infoChanged, this, &DatabaseInfoView::refreshContent);
    connect(&database_, &OpenDatabase::pathChanged, this, &DatabaseInfoView::refreshContent);
    connect(&database_.gate(), &WriteGate::writingChanged, this, &DatabaseInfoView::updateEditing);
    connect(&database_.gate(), &WriteGate::unlockedChanged, this, &DatabaseInfoView::updateEditing);
    // The model may already be busy or hold a result by now, and changes made before the
    // connections above were not seen here.
    refreshContent();
}

DatabaseInfoView::~DatabaseInfoView() = default;

QString DatabaseInfoView::fileSizeText(const FileObservation& observation) {
    switch (observation.kind) {
    case FileObservation::Kind::present:
        return byteCountText(observation.bytes);
    case FileObservation::Kind::missing:
        return QStringLiteral("Not present");
    case FileObservation::Kind::unavailable:
        break;
    }
    // Outside the switch, so the function returns a text on every path.
    return QStringLiteral("Unavailable");
}

// Finds the row by its label's text, so labels serve as keys and must be unique.
void DatabaseInfoView::row(const QString& label, const QString& value) {
    for (const auto& [name, text] : rows_)
        if (name->text() == label) {
            text->setText(value);
            return;
        }
    QWidget* host = grid_->parentWidget();
    auto* name = new QLabel(label, host);
    makeSecondary(name);
    makeSelectable(name);
    auto* text = new QLabel(value, host);
    makeSelectable(text);
    // Rows are appended to the grid and to `rows_` together, so the list's size is the next free
    // grid row.
    const int index = static_cast<int>(rows_.size());
    grid_->addWidget(name, index, 0, Qt::AlignLeft | Qt::AlignTop);
    grid_->addWidget(text, index, 1, Qt::AlignLeft | Qt::AlignTop);
    rows_.append(std::pair<QLabel*, QLabel*>(name, text));
}

// Derives everything from the current state rather than from what changed, so it may run after any
// signal and in any order. With neither busy, error nor info, only the file name, title and
// buttons remain.
void DatabaseInfoView::refreshContent() {
    const std::optional<QString>& url = database_.path();
    fileName_->setText(url ? QFileInfo(*url).fileName() : QString());
    fileName_->setVisible(!fileName_->text().isEmpty());

    const bool busy = model_.busy();
    const std::optional<QString>& error = model_.error();
    const std::optional<DatabaseInfo>& info = model_.info();
    refresh_->setEnabled(!busy);
    busyRow_->setVisible(busy);
    errorRow_->setVisible(!busy && error);
    errorText_->setText(error.value_or(QString()));

    // The grid and notes are filled before they appear, so the height below counts what shows.
    const bool showFacts = !busy && !error && info;
    if (showFacts) {
        // The C locale writes counts without group separators, so a page size of 4096 reads "4096
        // bytes"; file sizes use the default locale instead.
        const QLocale c = QLocale::c();
        const DatabaseCapabilities& capabilities = info->capabilities;
        row(QStringLiteral("Size"), fileSizeText(info->databaseSize));
        row(QStringLiteral("SQLite runtime"), info->sqliteVersion);
        row(QStringLiteral("Journal mode"), info->journalMode);
        row(QStringLiteral("Page size"), c.toString(info->pageSize) + QStringLiteral(" bytes"));
        row(QStringLiteral("Tables"), c.toString(info->tables));
        row(QStringLiteral("Views"), c.toString(info->views));
        row(QStringLiteral("Indexes"), c.toString(info->indexes));
        row(QStringLiteral("Triggers"), c.toString(info->triggers));
        row(QStringLiteral("WAL size"), fileSizeText(info->walSize));
        row(QStringLiteral("SHM size"), fileSizeText(info->shmSize));
        // Three states: an empty optional is "Unknown", and only a set one is dereferenced for yes
        // or no.
        row(QStringLiteral("Declared foreign keys"),
            !capabilities.hasForeignKeys ? QStringLiteral("Unknown")
            : *capabilities.hasForeignKeys ? QStringLiteral("Yes")
                                           : QStringLiteral("No"));
        // Modules that were found are listed even when the inspection stopped early, but "None" is
        // claimed only after a complete one.
        row(QStringLiteral("Declared FTS"),
            !capabilities.ftsModules.isEmpty() ? capabilities.ftsModules.join(QStringLiteral(", "))
            : capabilities.inspectionComplete  ? QStringLiteral("None")
                                               : QStringLiteral("Unknown"));
        updateEditing();
        incompleteNote_->setVisible(!capabilities.inspectionComplete);
    }
    facts_->setVisible(showFacts);
    // The sheet is as tall as its content at its fixed width.
    layout()->activate();
    // Wrapped labels make the height depend on the width, so it is asked for at the sheet's fixed
    // width; the size hint serves a layout without that dependency. Hidden parts take no room, so
    // the sheet shrinks and grows with its state.
    QLayout* stack = layout();
    setFixedHeight(stack->hasHeightForWidth() ? stack->totalHeightForWidth(sheetWidth)
                                              : stack->totalSizeHint().height());
}

// A running write is tested first, so it hides the lock state until it ends.
QString DatabaseInfoView::editingText() const {
    if (database_.gate().writing())
        return QStringLiteral("Operation in progress\u2026");
    if (database_.gate().unlocked())
        return QStringLiteral("Enabled");
    return QStringLiteral("Locked \u2014 read only");
}

// Can run while the grid is hidden: the row exists from the constructor on, so only its text
// changes.
void DatabaseInfoView::updateEditing() { row(QStringLiteral("Editing"), editingText()); }

QStringList DatabaseInfoView::rowLabels() const {
    QStringList labels;
    // `isHidden` reads the widget's own flag, unlike `isVisible`, which is also false while the
    // sheet itself is not on screen.
    if (!facts_->isHidden())
        for (const auto& [name, text] : rows_)
            labels.append(name->text());
    return labels;
}

QString DatabaseInfoView::value(const QString& label) const {
    if (!facts_->isHidden())
        for (const auto& [name, text] : rows_)
            if (name->text() == label)
                return text->text();
    return {};
}

QString DatabaseInfoView::statusText() const {
    // `refreshContent` never shows the busy and error rows together, so at most one of these
    // branches applies.
    if (!busyRow_->isHidden())
        return busyText_->text();
    if (!errorRow_->isHidden())
        return errorText_->text();
    return {};
}

QStringList DatabaseInfoView::notes() const {
    QStringList shown;
    if (facts_->isHidden())
        return shown;
    for (QLabel* note : {declarationsNote_, incompleteNote_})
        if (!note->isHidden())
            shown.append(note->text());
    return shown;
}

void DatabaseInfoView::reject() { dismiss(); }

void DatabaseInfoView::dismiss() {
    // Clearing the flag makes the window close this sheet, which comes back here: do the work
    // once, but let every path hide the dialog.
    if (!dismissing_) {
        // Guards against the nested call out of `setShown`: that pass skips this block and goes
        // straight to hiding the dialog, while the outer pass goes on to cancel the model.
        dismissing_ = true;
        model_.setShown(false);
        model_.cancel();
        dismissing_ = false;
    }
    // Must name the base class: the override calls `dismiss`, so a plain `reject()` would recurse
    // without end.
    QDialog::reject();
}

} // namespace orvik
