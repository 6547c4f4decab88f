#include "Orvik/Support/AppTestSupport.h"

#include "Orvik/Support/AppTestWaits.h"
#include "Support/PatientDatabase.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>
#include <optional>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/ubidi.h>

namespace orvik::test {

namespace {

// Fails the running test with `failure`; outside a test function it can only be told.
void failWith(const QString& failure) {
    // qFail records the failure but does not leave the calling function, so each caller must still
    // return something usable. The place reported is this helper, not the test's own line, which
    // is why the message has to say what failed.
    if (QTest::runningTest())
        QTest::qFail(qPrintable(failure), __FILE__, __LINE__);
    else
        qWarning("%s", qPrintable(failure));
}

} // namespace

bool runScript(const QString& path, const char* script) {
    const PatientAnswer answer = writePatiently(path, QByteArray(script));
    if (!answer.ok())
        failWith(QStringLiteral("script failed: ") + answer.failure);
    return answer.ok();
}

// The three outcomes without a value come back as distinct texts, so a failed comparison in a test
// shows which one happened. A cell that really holds the text "NULL" looks the same as an SQL NULL
// here.
QString firstValue(const QString& path, const char* sql) {
    const PatientAnswer answer = readPatiently(path, QByteArray(sql));
    if (!answer.ok()) {
        failWith(QStringLiteral("read failed: ") + answer.failure);
        return QStringLiteral("(failed)");
    }
    if (!answer.first)
        return QStringLiteral("(no row)");
    return answer.firstText.value_or(QStringLiteral("NULL"));
}

// A failed read and a read without rows both return a default SQLiteValue; they differ in that the
// failed read is also reported through failWith.
SQLiteValue readValue(const QString& path, const QByteArray& sql) {
    const PatientAnswer answer = readPatiently(path, sql);
    if (!answer.ok())
        failWith(QStringLiteral("read failed: ") + answer.failure);
    return answer.first.value_or(SQLiteValue());
}

// Each round waits for one marker event queued behind whatever is already posted. Events posted
// while those are handled land behind the marker, so a chain in which one handler posts the next
// needs a round per link. Zero rounds return true at once.
bool handlePostedEvents(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        // Posted events are handled in the order they were posted: this one comes last.
        QObject marker;
        // The queued call holds a reference to this local. If the wait times out, destroying the
        // marker drops its pending call, so it cannot run later and write to a dead variable.
        bool reached = false;
        QMetaObject::invokeMethod(&marker, [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&reached] { return reached; }, eventWaitMilliseconds))
            return false;
    }
    return true;
}

// Does nothing unless ORVIK_SCREENSHOT_DIR is set, so ordinary runs skip both the resizing and the
// wait.
void saveScreenshot(QWidget* widget, const QString& name, bool fitFirst) {
    const QString folder = qEnvironmentVariable("ORVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    if (fitFirst)
        widget->adjustSize();
    QTest::qWait(50); // only lets the picture settle before it is taken; nothing is checked
    // QVERIFY returns from this helper alone: a picture that cannot be saved marks the test as
    // failed, but the calling test function carries on.
    QVERIFY(widget->grab().save(folder + u'/' + name));
}

// A QLabel with the object name "title" gives "QLabel#title"; without an object name the class
// name stands alone.
QString nameOf(const QObject* object) {
    QString name = QString::fromLatin1(object->metaObject()->className());
    if (!object->objectName().isEmpty())
        name += u'#' + object->objectName();
    return name;
}

namespace {

// The relative luminance of a colour as the contrast rule defines it.
double luminance(const QColor& color) {
    // Undoes the sRGB curve for one channel in the range 0 to 1: a straight line near black, a
    // power curve above it. The weights below apply to linear light, so they must not be given the
    // raw channel values.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black gives 0. Alpha plays no part, so a
    // translucent colour counts as if it were opaque.
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

} // namespace

// The order of the colours does not matter, as the lighter one is always divided by the darker.
// Black and white give 1.05 / 0.05 = 21, two equal colours give 1. The added 0.05 also keeps the
// divisor above zero for black.
double contrast(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

namespace {

// What a text set in `format` shows: rich text as its document reads, plain text as it stands.
QString shownText(const QString& text, Qt::TextFormat format) {
    // A plain format is never rendered and a rich one always is; any other format goes by Qt's
    // guess from the text itself.
    if (format == Qt::PlainText || (format != Qt::RichText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The first of `texts` that `text` holds, raw or escaped, and does not show as itself.
std::optional<QString> misshown(const QString& text, Qt::TextFormat format, const QStringList& texts) {
    // Rendered at most once, and not before a piece turns up, because building a document for each
    // of thousands of cells would be slow.
    std::optional<QString> shown;
    for (const QString& piece : texts) {
        if (!text.contains(piece) && !text.contains(piece.toHtmlEscaped()))
            continue;
        if (!shown)
            shown = shownText(text, format);
        // Two mistakes end here. The piece "<b>x</b>" put raw into a rich text renders as "x", and
        // its escaped form put into a plain text shows the "&lt;" literally; in both cases the
        // piece is missing from what is shown.
        if (!shown->contains(piece))
            return piece;
    }
    return std::nullopt;
}

// Calls `visit` with each cell of `model` below `parent`, row by row, a row's children right after
// its first cell, until `budget` cells have been visited.
void visitCells(const QAbstractItemModel* model, const QModelIndex& parent, int& budget,
                const std::function<void(const QModelIndex&)>& visit) {
    // The budget is a reference, so nested calls draw on the same count as their caller, and the
    // loops at each level stop once it is used up.
    for (int row = 0; row < model->rowCount(parent) && budget > 0; ++row) {
        for (int column = 0; column < model->columnCount(parent) && budget > 0; ++column, --budget) {
            const QModelIndex index = model->index(row, column, parent);
            visit(index);
            if (column == 0 && model->hasChildren(index))
                visitCells(model, index, budget, visit);
        }
    }
}

} // namespace

// findChildren leaves out the root itself, hence the prepend. Labels are judged by their own text
// format, tool tips by Qt's automatic choice.
QStringList markupFaults(QWidget* root, const QStringList& texts) {
    QStringList faults;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : std::as_const(widgets)) {
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            if (const auto piece = misshown(label->text(), label->textFormat(), texts))
                faults.append(QStringLiteral("%1 \"%2\": %3").arg(nameOf(label), label->text(), *piece));
        if (const auto piece = misshown(widget->toolTip(), Qt::AutoText, texts))
            faults.append(QStringLiteral("%1 tool tip \"%2\": %3").arg(nameOf(widget), widget->toolTip(), *piece));
        // A header view is an item view too and shares the model of its table, so without this
        // exclusion the same cells would be visited again for each header.
        if (const auto* view = qobject_cast<const QAbstractItemView*>(widget);
            view && view->model() && !qobject_cast<const QHeaderView*>(widget)) {
            int budget = 2000;
            visitCells(view->model(), QModelIndex(), budget, [&](const QModelIndex& index) {
                if (const auto piece = misshown(index.data(Qt::ToolTipRole).toString(), Qt::AutoText, texts))
                    faults.append(QStringLiteral("%1 cell %2,%3 tool tip: %4")
                                      .arg(nameOf(view))
                                      .arg(index.row())
                                      .arg(index.column())
                                      .arg(*piece));
            });
        }
        // Header tool tips come from headerData, which the walk over the cells does not reach.
        if (const auto* header = qobject_cast<const QHeaderView*>(widget); header && header->model())
            for (int section = 0; section < header->count(); ++section)
                if (const auto piece = misshown(header->model()->headerData(section, header->orientation(), Qt::ToolTipRole).toString(), Qt::AutoText, texts))
                    faults.append(QStringLiteral("%1 section %2 tool tip: %3").arg(nameOf(header)).arg(section).arg(*piece));
    }
    return faults;
}

namespace {

// U+2066 to U+2068 open an isolate and U+2069 closes it. The closing mark is left out here because
// lineFault handles it separately.
bool opensIsolate(char16_t unit) { return unit >= 0x2066 && unit <= 0x2068; }
// This range also holds U+202C, which ends an embedding or override.
bool embedsOrOverrides(char16_t unit) { return unit >= 0x202A && unit <= 0x202E; }
bool controlsDirection(char16_t unit) {
    return embedsOrOverrides(unit) || (unit >= 0x2066 && unit <= 0x2069) || unit == 0x200E || unit == 0x200F ||
           unit == 0x061C;
}

// Lets a unique_ptr release the ICU object on each way out of lineFault, including the early
// return on an ICU error.
struct BidiClose {
    void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};

QString withoutDirectionControls(QString text) {
    text.removeIf([](QChar c) { return controlsDirection(c.unicode()); });
    return text;
}

// The fault of one line of text, if it has one.
std::optional<QString> lineFault(const QString& line, const QStringList& names) {
    // A name that carries direction controls may be shown with them or stripped of them, so both
    // forms are searched for.
    QStringList forms;
    for (const QString& name : names)
        forms << name << withoutDirectionControls(name);
    const bool holdsName =
        std::any_of(forms.cbegin(), forms.cend(), [&](const QString& form) { return line.contains(form); });
    const bool holdsControl =
        std::any_of(line.cbegin(), line.cend(), [](QChar c) { return embedsOrOverrides(c.unicode()); });
    // A line that is nothing but a name has no surrounding text to disturb, so it needs no
    // isolate.
    if ((!holdsName && !holdsControl) || forms.contains(line))
        return std::nullopt;

    // Whether each unit stands inside an isolate (its marks included).
    std::vector<bool> inside(std::size_t(line.size()), false);
    // The depth rises before an opening mark is recorded and falls after a closing one, so both
    // marks count as inside. For "a", U+2066, "b", U+2069, "c" the flags are false, true, true,
    // true, false. A closing mark without an opener leaves the depth at 0, and an isolate left
    // open runs to the end of the line.
    int depth = 0;
    for (qsizetype index = 0; index < line.size(); ++index) {
        const char16_t unit = line.at(index).unicode();
        if (opensIsolate(unit))
            ++depth;
        inside[std::size_t(index)] = depth > 0;
        if (unit == 0x2069 && depth > 0)
            --depth;
    }
    const auto allInside = [&](qsizetype from, qsizetype size) {
        return std::all_of(inside.begin() + from, inside.begin() + from + size, [](bool value) { return value; });
    };
    for (const QString& form : std::as_const(forms)) {
        // Each occurrence has to be isolated, not just the first; stepping on by one unit finds
        // overlapping ones as well.
        for (qsizetype at = line.indexOf(form); at >= 0; at = line.indexOf(form, at + 1))
            if (!allInside(at, form.size()))
                return QStringLiteral("the name stands outside an isolate");
    }
    for (qsizetype index = 0; index < line.size(); ++index)
        if (embedsOrOverrides(line.at(index).unicode()) && !inside[std::size_t(index)])
            return QStringLiteral("a direction control stands outside an isolate");

    // The text outside the isolates, in the order a left-to-right line shows it.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBiDi, BidiClose> bidi(ubidi_open());
    // ICU calls do nothing once the status holds a failure, so one check after both calls is
    // enough. The object keeps pointing at the line's own text, which outlives it here.
    ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(line.utf16()), int32_t(line.size()), UBIDI_LTR, nullptr,
                  &status);
    std::vector<int32_t> map(std::size_t(line.size()), 0);
    ubidi_getVisualMap(bidi.get(), map.data(), &status);
    if (U_FAILURE(status))
        return QStringLiteral("ICU failed: ") + QString::fromLatin1(u_errorName(status));
    // The map gives the logical index for each visual position, so outside the isolates the
    // indexes must rise from left to right. Two Hebrew letters at 6 and 7 after an isolated name
    // are shown as 7, 6, and 6 < 7 is the fault. Isolated text is skipped because it may rightly
    // run the other way, and controls because they show nothing.
    int32_t last = -1;
    for (const int32_t logical : map) {
        if (logical < 0 || inside[std::size_t(logical)] || controlsDirection(line.at(logical).unicode()))
            continue;
        if (logical < last)
            return QStringLiteral("the text after the name is shown out of order");
        last = logical;
    }
    return std::nullopt;
}

// A window's title as the desktop shows it: the program's name follows after a dash, as Qt adds
// it for the window manager.
QString desktopTitle(const QWidget* window) {
    // The suffix matters to the check: a title that is just a name would pass as a line of its
    // own, but with the dash and program name behind it the name must be isolated.
    const QString title = window->windowTitle();
    return title.isEmpty() ? title : title + QStringLiteral(" \u2014 ") + QGuiApplication::applicationDisplayName();
}

// Every text `widget` shows, each with the place it stands.
QList<std::pair<QString, QString>> shownTexts(QWidget* widget) {
    const QString where = nameOf(widget);
    QList<std::pair<QString, QString>> texts{{where + QStringLiteral(" tool tip"), widget->toolTip()}};
    if (widget->isWindow())
        texts.append({where + QStringLiteral(" window title"), desktopTitle(widget)});
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        texts.append({where, label->text()});
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        texts.append({where, button->text()});
    // QToolButton and QPushButton each have their own menu(), which QAbstractButton lacks, so both
    // are tried. The items are read from the actions, without opening the menu.
    QMenu* menu = nullptr;
    if (const auto* button = qobject_cast<const QToolButton*>(widget))
        menu = button->menu();
    if (const auto* button = qobject_cast<const QPushButton*>(widget))
        menu = button->menu();
    if (menu)
        for (const QAction* action : menu->actions())
            texts.append({where + QStringLiteral(" menu item"), action->text()});
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        texts.append({where + QStringLiteral(" title"), group->title()});
    if (const auto* tabs = qobject_cast<const QTabBar*>(widget))
        for (int index = 0; index < tabs->count(); ++index)
            texts.append({where + QStringLiteral(" tab"), tabs->tabText(index)});
    // The header case must come first, since a header is also an item view and would otherwise be
    // read cell by cell.
    if (const auto* header = qobject_cast<const QHeaderView*>(widget); header && header->model()) {
        for (int section = 0; section < header->count(); ++section)
            for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
                texts.append({where + QStringLiteral(" section"),
                              header->model()->headerData(section, header->orientation(), role).toString()});
    } else if (const auto* view = qobject_cast<const QAbstractItemView*>(widget); view && view->model()) {
        int budget = 2000;
        // Starts at the view's root index, so rows outside the part of the model it displays are
        // not read, unlike in markupFaults, which starts at the top of the model.
        visitCells(view->model(), view->rootIndex(), budget, [&](const QModelIndex& index) {
            const QString cell = QStringLiteral("%1 cell %2,%3").arg(where).arg(index.row()).arg(index.column());
            texts.append({cell, index.data(Qt::DisplayRole).toString()});
            texts.append({cell + QStringLiteral(" tool tip"), index.data(Qt::ToolTipRole).toString()});
        });
    }
    return texts;
}

} // namespace

// Lines are judged apart, so an isolate opened on one line does not cover a name on the next. The
// first faulty line decides the answer.
std::optional<QString> directionFault(const QString& text, const QStringList& names) {
    for (const QString& line : text.split(u'\n'))
        if (std::optional<QString> fault = lineFault(line, names))
            return fault;
    return std::nullopt;
}

// Wider than the control test in lineFault: isolates and the invisible direction marks count here
// too.
bool holdsDirectionControl(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return controlsDirection(c.unicode()); });
}

// Adds at most one fault per text, though a widget with several texts can add several. Hidden
// widgets are checked as well, since findChildren does not look at visibility.
QStringList directionFaults(QWidget* root, const QStringList& names) {
    QStringList faults;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : std::as_const(widgets))
        for (const auto& [where, text] : shownTexts(widget))
            if (const std::optional<QString> fault = directionFault(text, names))
                faults.append(QStringLiteral("%1 \"%2\": %3").arg(where, text, *fault));
    return faults;
}

} // namespace orvik::test
