#include "Orvik/Support/AppTestSupport.h"

#include "Orvik/Shell/Appearance.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"

#include <QAbstractItemView>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>
#include <optional>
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

namespace {

// What a text set in `format` shows: rich text as its document reads, plain text as it stands.
QString shownText(const QString& text, Qt::TextFormat format) {
    if (format == Qt::PlainText || (format != Qt::RichText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The first of `texts` that `text` holds, raw or escaped, and does not show as itself.
std::optional<QString> misshown(const QString& text, Qt::TextFormat format, const QStringList& texts) {
    std::optional<QString> shown;
    for (const QString& piece : texts) {
        if (!text.contains(piece) && !text.contains(piece.toHtmlEscaped()))
            continue;
        if (!shown)
            shown = shownText(text, format);
        if (!shown->contains(piece))
            return piece;
    }
    return std::nullopt;
}

QString nameOf(const QObject* object) {
    QString name = QString::fromLatin1(object->metaObject()->className());
    if (!object->objectName().isEmpty())
        name += u'#' + object->objectName();
    return name;
}

void viewFaults(const QAbstractItemView* view, const QModelIndex& parent, const QStringList& texts,
                QStringList& faults, int& budget) {
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(parent) && budget > 0; ++row) {
        for (int column = 0; column < model->columnCount(parent) && budget > 0; ++column, --budget) {
            const QModelIndex index = model->index(row, column, parent);
            if (const auto piece = misshown(index.data(Qt::ToolTipRole).toString(), Qt::AutoText, texts))
                faults.append(QStringLiteral("%1 cell %2,%3 tool tip: %4").arg(nameOf(view)).arg(row).arg(column).arg(*piece));
            if (column == 0 && model->hasChildren(index))
                viewFaults(view, index, texts, faults, budget);
        }
    }
}

} // namespace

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
        if (const auto* view = qobject_cast<const QAbstractItemView*>(widget);
            view && view->model() && !qobject_cast<const QHeaderView*>(widget)) {
            int budget = 2000;
            viewFaults(view, QModelIndex(), texts, faults, budget);
        }
        if (const auto* header = qobject_cast<const QHeaderView*>(widget); header && header->model())
            for (int section = 0; section < header->count(); ++section)
                if (const auto piece = misshown(header->model()->headerData(section, header->orientation(), Qt::ToolTipRole).toString(), Qt::AutoText, texts))
                    faults.append(QStringLiteral("%1 section %2 tool tip: %3").arg(nameOf(header)).arg(section).arg(*piece));
    }
    return faults;
}

} // namespace orvik::test
