// The inspector panel over its model: what each state of the model shows in the form layout and
// the page layout, the result tabs bound to the selected tab, Done and Escape, plugin strings as
// plain text, and the sample analytics plugin opened from the command palette, run by the real
// runner and shown.

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Plugins/Inspectors/InspectorView.h"
#include "Orvik/Plugins/Inspectors/PluginCalendarView.h"
#include "Orvik/Plugins/Inspectors/PluginComposedChart.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <map>

namespace orvik {

// Puts an inspector model into the states the panel shows, without running anything.
class PluginInspectorModelProbe {
public:
    // Holds only a reference, so the model must outlive the probe. The tests often use a temporary
    // probe, which is fine because the whole chain of calls ends within one statement.
    explicit PluginInspectorModelProbe(PluginInspectorModel& model) : model_(model) {}

    // Marks the inspector available and gives each field its initial value, as the form expects to
    // find one for each. Busy, error and output are left as they were, so a test that wants them
    // sets them later in the chain.
    PluginInspectorModelProbe& item(const InstalledInspector& inspector) {
        model_.item_ = inspector;
        model_.available_ = true;
        for (const PluginInspectorField& field : inspector.page.fields)
            model_.fields_.insert(field.id, field.initialValue);
        return announce();
    }
    // Sets the flag alone. Nothing is started or cancelled, so a test can hold the running state
    // for as long as it needs.
    PluginInspectorModelProbe& busy(bool value) {
        model_.busy_ = value;
        return announce();
    }
    PluginInspectorModelProbe& available(bool value) {
        model_.available_ = value;
        return announce();
    }
    // The error stands beside whatever output is already set. Neither call clears the other.
    PluginInspectorModelProbe& error(QString text) {
        model_.error_ = std::move(text);
        return announce();
    }
    // The tabs are read before the answer is moved into the model, as it may not be read
    // afterwards. The first tab becomes the selected one, and an answer without tabs leaves the
    // selection empty. Calling this again therefore takes the selection back to the first tab.
    PluginInspectorModelProbe& output(PluginInspection answer) {
        const QList<PluginInspectorTab> tabs = answer.resultTabs();
        model_.selectedTabID_ = tabs.isEmpty() ? QString() : tabs.first().id;
        model_.output_ = std::move(answer);
        return announce();
    }

private:
    // Each setter publishes on its own, so item(...).busy(true) makes the view redraw twice and
    // pass through the state in between. Returning the probe is what lets the calls be chained.
    PluginInspectorModelProbe& announce() {
        Q_EMIT model_.changed();
        return *this;
    }
    PluginInspectorModel& model_;
};

} // namespace orvik

using namespace orvik;
using namespace orvik::test;

namespace {

// The smallest field that the form can draw: an id, a label and an empty text as its start value.
PluginInspectorField textField(const QString& id, const QString& label) {
    PluginInspectorField field;
    field.id = id;
    field.type = QStringLiteral("text");
    field.label = label;
    field.initialValue = PluginInspectorValue::text(QString());
    return field;
}

// Leaving out the sections means that none are declared, which the optional keeps apart from a
// declared but empty list. The fixed action title "Look Now" is what the tests look for on the Run
// button.
InstalledInspector inspector(QList<PluginInspectorField> fields = {},
                             std::optional<QList<PluginInspectorSection>> sections = std::nullopt) {
    InstalledInspector item;
    item.pluginID = QStringLiteral("com.example.tools");
    item.pluginName = QStringLiteral("Tools");
    item.page.id = QStringLiteral("look");
    item.page.title = QStringLiteral("Look");
    item.page.description = QStringLiteral("Looks at the database.");
    item.page.actionTitle = QStringLiteral("Look Now");
    item.page.fields = std::move(fields);
    item.page.sections = std::move(sections);
    return item;
}

// A single column n whose cells are integers written as decimal text, so row 0 holds "0" and row 6
// holds "6". The number of rows is what tells two answers apart in the tests.
PluginQueryResult table(int rows) {
    PluginQueryResult result;
    result.columns = {QStringLiteral("n")};
    for (int row = 0; row < rows; ++row)
        result.rows.append({PluginSQLValue{QStringLiteral("integer"), QByteArray::number(row)}});
    return result;
}

PluginInspectorChart barChart() {
    return PluginInspectorChart{QStringLiteral("bar"), QStringLiteral("Sizes"),
                                {{QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("3")},
                                 {QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("5")}}};
}

// The chart comes first here because most callers vary it, while the Table takes the metrics
// before the chart. A caller that wants metrics alone passes nullopt for the chart.
PluginInspection tableAnswer(std::optional<PluginInspectorChart> chart = std::nullopt,
                             QList<PluginInspectorMetric> metrics = {}) {
    return PluginInspection{PluginInspection::Table{table(2), std::move(metrics), std::move(chart)}};
}

// The second title and the row count of the first tab can vary, so a test can change the rows
// under the same tabs or change the tabs themselves. The second tab keeps one row, and the chart
// is there each time.
PluginInspection tabsAnswer(const QString& secondTitle = QStringLiteral("Second"), int rows = 2) {
    return PluginInspection{PluginInspection::Tabs{
        {PluginInspectorTab{QStringLiteral("first"), QStringLiteral("First"), table(rows)},
         PluginInspectorTab{QStringLiteral("second"), secondTitle, table(1)}},
        {},
        barChart()}};
}

// Wraps one text in a page, with the child's id built from the page's: "answer" gives
// "answer-text". The children list is set here, so a caller may append to it without checking the
// optional.
PluginPage textPage(const QString& id) {
    PluginPage text;
    text.id = id + QStringLiteral("-text");
    text.type = QStringLiteral("text");
    text.text = QStringLiteral("Composed answer");
    PluginPage page;
    page.id = id;
    page.type = QStringLiteral("page");
    page.children = QList<PluginPage>{text};
    return page;
}

// The parts of the panel a state may show, by name.
std::map<QString, QWidget*> parts(const PluginInspectorView& view) {
    // Some of these pointers can be null, such as Done in an embedded view, so whoever walks the
    // map has to check them first.
    return {
        {QStringLiteral("title"), view.titleLabel()},     {QStringLiteral("form"), view.formArea()},
        {QStringLiteral("run"), view.runButton()},        {QStringLiteral("busy"), view.busyIndicator()},
        {QStringLiteral("error"), view.errorLabel()},     {QStringLiteral("answer"), view.answerArea()},
        {QStringLiteral("metrics"), view.metricsView()},  {QStringLiteral("tabs"), view.resultTabs()},
        {QStringLiteral("table"), view.singleResult()},   {QStringLiteral("hint"), view.hintLabel()},
        {QStringLiteral("done"), view.doneButton()},      {QStringLiteral("layout"), view.layoutArea()},
        {QStringLiteral("cancel"), view.cancelButton()},
    };
}

// isVisibleTo asks whether a part would show if the view did, so the states can be checked without
// opening a window. A missing part counts as not shown. The result is sorted, so expected lists
// are sorted too before they are compared.
QStringList shownParts(const PluginInspectorView& view) {
    QStringList shown;
    for (const auto& [name, widget] : parts(view))
        if (widget && widget->isVisibleTo(&view))
            shown.append(name);
    shown.sort();
    return shown;
}

// Reads the text stored on each tab, including any direction marks or doubled ampersands, so
// expected titles have to be built in the same form.
QStringList tabTitles(const QTabWidget* tabs) {
    QStringList titles;
    for (int index = 0; index < tabs->count(); ++index)
        titles.append(tabs->tabText(index));
    return titles;
}

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

// The tests that use this manager never press Run, so a bare one with no plugin enabled is enough.
std::shared_ptr<PluginManager> idleManager() { return std::make_shared<PluginManager>(); }

} // namespace

class PluginInspectorViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each state of the model, as the form layout draws it.
    void theFormLayoutShowsWhatTheModelHolds() {
        // One case of the table below: how to bring the model into a state, then what the view
        // must show. The name goes into the failure messages, and formHeight is the upper limit
        // for the criteria area, not its actual height.
        struct Row {
            const char* name;
            bool embedded;
            std::function<void(PluginInspectorModelProbe&)> state;
            QStringList shown;
            QStringList tabs;
            int formHeight;
        };
        // The lambdas below hold this list by reference. They are called only inside this
        // function, while the list still exists.
        const QList<PluginInspectorField> two{textField(QStringLiteral("a"), QStringLiteral("A")),
                                              textField(QStringLiteral("b"), QStringLiteral("B"))};
        const std::vector<Row> rows{
            {"nothing open: only the hint and Done", false, [](PluginInspectorModelProbe&) {},
             {QStringLiteral("done"), QStringLiteral("hint")}, {}, 220},
            {"nothing open, embedded: only the hint", true, [](PluginInspectorModelProbe&) {},
             {QStringLiteral("hint")}, {}, 220},
            {"no fields: no form, Run still there", false, [](PluginInspectorModelProbe& p) { p.item(inspector()); },
             {QStringLiteral("done"), QStringLiteral("hint"), QStringLiteral("run"), QStringLiteral("title")}, {}, 220},
            {"fields: the form", true, [&](PluginInspectorModelProbe& p) { p.item(inspector(two)); },
             {QStringLiteral("form"), QStringLiteral("hint"), QStringLiteral("run"), QStringLiteral("title")}, {}, 220},
            {"running: spinner and Cancel, no hint and no results", true,
             [&](PluginInspectorModelProbe& p) { p.item(inspector(two)).busy(true); },
             {QStringLiteral("busy"), QStringLiteral("cancel"), QStringLiteral("form"), QStringLiteral("run"),
              QStringLiteral("title")},
             {}, 220},
            {"a table: one plain table", true,
             [&](PluginInspectorModelProbe& p) { p.item(inspector(two)).output(tableAnswer()); },
             {QStringLiteral("form"), QStringLiteral("run"), QStringLiteral("table"), QStringLiteral("title")}, {}, 220},
            {"a table with a chart: Results and Chart", true,
             [&](PluginInspectorModelProbe& p) { p.item(inspector(two)).output(tableAnswer(barChart())); },
             {QStringLiteral("form"), QStringLiteral("run"), QStringLiteral("tabs"), QStringLiteral("title")},
             {QStringLiteral("Results"), QStringLiteral("Chart")}, 220},
            {"tabs with a chart: the chart last", true,
             [&](PluginInspectorModelProbe& p) { p.item(inspector(two)).output(tabsAnswer()); },
             {QStringLiteral("form"), QStringLiteral("run"), QStringLiteral("tabs"), QStringLiteral("title")},
             {isolatedPluginText(QStringLiteral("First")), isolatedPluginText(QStringLiteral("Second")),
              QStringLiteral("Chart")},
             220},
            {"metrics shrink the criteria to 140", true,
             [&](PluginInspectorModelProbe& p) {
                 // The chart is left out, so the answer stays a plain table and the metrics are
                 // the only thing that can lower the limit from 220 to 140.
                 p.item(inspector(two)).output(tableAnswer(std::nullopt, {PluginInspectorMetric{
                     QStringLiteral("n"), QStringLiteral("Rows"), QStringLiteral("2")}}));
             },
             {QStringLiteral("form"), QStringLiteral("metrics"), QStringLiteral("run"), QStringLiteral("table"),
              QStringLiteral("title")},
             {}, 140},
            {"a page answer: its own scroll area, no table and no hint", true,
             [&](PluginInspectorModelProbe& p) {
                 // This answer is a page instead of a table or tabs, so none of the result views
                 // may stay on show.
                 p.item(inspector(two)).output(PluginInspection{textPage(QStringLiteral("answer"))});
             },
             {QStringLiteral("answer"), QStringLiteral("form"), QStringLiteral("run"), QStringLiteral("title")}, {}, 220},
            {"an error without an answer: the error alone", true,
             [&](PluginInspectorModelProbe& p) { p.item(inspector(two)).error(QStringLiteral("The plugin failed.")); },
             {QStringLiteral("error"), QStringLiteral("form"), QStringLiteral("run"), QStringLiteral("title")}, {}, 220},
        };
        // Each case gets a fresh model and view, so no state leaks from one case to the next. The
        // view is made before the state is set and has to follow the published changes. It is also
        // destroyed before the model it refers to.
        for (const Row& row : rows) {
            PluginInspectorModel model(idleManager());
            PluginInspectorView view(model, row.embedded);
            PluginInspectorModelProbe probe(model);
            row.state(probe);
            QVERIFY2(!view.showsPageLayout(), row.name);
            QCOMPARE(shownParts(view), sorted(row.shown));
            // The titles are compared even when the tab widget is hidden: without tabs to show it
            // must hold none, not just be out of sight.
            QCOMPARE(tabTitles(view.resultTabs()), row.tabs);
            QVERIFY2(view.formArea()->maximumHeight() == row.formHeight, row.name);
            // Expected from the model instead of a column of the table, so the rule covers all the
            // cases: Run and the criteria work only when nothing is running and the inspector is
            // available.
            QVERIFY2(view.runButton()->isEnabled() == (!model.busy() && model.available()), row.name);
            QVERIFY2(view.formArea()->isEnabled() == (!model.busy() && model.available()), row.name);
            // With nothing open there is no action title to compare.
            if (model.item())
                QCOMPARE(view.runButton()->text(), isolatedPluginText(QStringLiteral("Look Now")));
        }
    }

    // Sections in declaration order, each with its fields in its own order; an unknown id is
    // skipped without a trace.
    void sectionsShowTheirDeclaredFields() {
        PluginInspectorModel model(idleManager());
        PluginInspectorView view(model, false);
        // The first section names b before a, against the order of the fields, and has an id with
        // no field between them. This tells the section's own order from the order of declaration.
        const QList<PluginInspectorSection> sections{
            {QStringLiteral("s1"), QStringLiteral("Scope"), QStringLiteral("Which rows."),
             {QStringLiteral("b"), QStringLiteral("ghost"), QStringLiteral("a")}},
            {QStringLiteral("s2"), QStringLiteral("Detail"), QString(), {QStringLiteral("c")}},
        };
        PluginInspectorModelProbe(model).item(inspector({textField(QStringLiteral("a"), QStringLiteral("A")),
                                                          textField(QStringLiteral("b"), QStringLiteral("B")),
                                                          textField(QStringLiteral("c"), QStringLiteral("C"))},
                                                         sections));
        QCOMPARE(view.sectionHeaders().size(), 2);
        QCOMPARE(view.sectionHeaders().at(0)->text(), isolatedPluginText(QStringLiteral("Scope")));
        QCOMPARE(view.sectionHeaders().at(1)->text(), isolatedPluginText(QStringLiteral("Detail")));
        // The interface belongs to Qt's accessibility cache, so the test must not delete it. Its
        // name is the bare "Scope", while the text on screen carries direction marks that a screen
        // reader has no use for.
        QAccessibleInterface* header = QAccessible::queryAccessibleInterface(view.sectionHeaders().at(0));
        QVERIFY(header);
        QCOMPARE(header->role(), QAccessible::Heading);
        QCOMPARE(header->text(QAccessible::Name), QStringLiteral("Scope"));
        // The search starts at the widget inside the scroll area and finds one form for each
        // section. The list is kept to compare the pointers later.
        const QList<PluginFieldsView*> forms = view.formArea()->widget()->findChildren<PluginFieldsView*>();
        QCOMPARE(forms.size(), 2);
        QStringList ids;
        for (const PluginInspectorField& field : forms.at(0)->fields())
            ids.append(field.id);
        // "ghost" is gone and b still comes before a.
        QCOMPARE(ids, QStringList({QStringLiteral("b"), QStringLiteral("a")}));
        // The empty description of the second section shows nothing: one label per header.
        QCOMPARE(view.sectionHeaders().at(1)->parentWidget()->findChildren<QLabel*>().size(), 1);
        // A publication that leaves the declaration alone keeps the editors.
        PluginInspectorModelProbe(model).busy(true).busy(false);
        // The same pointers mean that the forms were kept, not built again with equal contents.
        // Building them again would lose the cursor and focus while a user types.
        QCOMPARE(view.formArea()->widget()->findChildren<PluginFieldsView*>(), forms);
    }

    // A configuration change: Run and the criteria are off and the error says why.
    void aConfigurationChangeDisablesRunAndTheForm() {
        PluginInspectorModel model(idleManager());
        PluginInspectorView view(model, false);
        // The order matters, because item() sets the inspector available again: available(false)
        // has to come after it.
        PluginInspectorModelProbe(model)
            .item(inspector({textField(QStringLiteral("a"), QStringLiteral("A"))}))
            .available(false)
            .error(QStringLiteral("Plugin configuration changed. Close and reopen this inspector."));
        QVERIFY(!view.runButton()->isEnabled());
        QVERIFY(!view.formArea()->isEnabled());
        QVERIFY(view.errorLabel()->isVisibleTo(&view));
        QCOMPARE(view.errorLabel()->text(), QStringLiteral("Plugin configuration changed. Close and reopen this inspector."));
        // The message can be selected with the mouse, so a user can copy it.
        QVERIFY(view.errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }

    // The tab on show is the model's selected tab, both ways; new rows under the same tabs keep
    // the result views.
    void theTabsFollowTheSelectedTab() {
        PluginInspectorModel model(idleManager());
        PluginInspectorView view(model, true);
        PluginInspectorModelProbe probe(model);
        // This gives three tabs: first at 0, second at 1 and the chart at 2. The model selects the
        // first one when the answer arrives.
        probe.item(inspector()).output(tabsAnswer());
        QTabWidget* tabs = view.resultTabs();
        QCOMPARE(tabs->currentIndex(), 0);
        // From the view to the model: choosing the chart tab stores its reserved id. No table
        // belongs to that tab, so the model then has no result.
        tabs->setCurrentIndex(2);
        QCOMPARE(model.selectedTabID(), PluginInspectorView::chartTabID);
        QVERIFY(!model.result());
        QVERIFY(qobject_cast<PluginInspectorChartView*>(tabs->currentWidget()->findChild<PluginInspectorChartView*>()));
        QVERIFY(!tabs->currentWidget()->findChild<PluginInspectorChartView*>()->showsValues());
        // From the model to the view: setting the id alone has to move the tab widget.
        model.setSelectedTabID(QStringLiteral("second"));
        QCOMPARE(tabs->currentIndex(), 1);

        // Remembered to show below that an answer with the same tabs refills this view. Replacing
        // it would lose its column widths and scroll position.
        auto* first = tabs->widget(0)->findChild<PluginInspectorResultView*>();
        // Only the rows differ, 7 instead of 2, while the ids and titles of the tabs stay the
        // same.
        probe.output(tabsAnswer(QStringLiteral("Second"), 7));
        QCOMPARE(tabs->widget(0)->findChild<PluginInspectorResultView*>(), first);
        QCOMPARE(first->table()->model()->rowCount(), 7);
        // Other tabs are other views.
        probe.output(tabsAnswer(QStringLiteral("Renamed")));
        // A changed title is enough to make the tabs differ. The pointer to the old first view is
        // not used from here on, since the view behind it may be gone.
        QCOMPARE(tabTitles(tabs), QStringList({isolatedPluginText(QStringLiteral("First")),
                                               isolatedPluginText(QStringLiteral("Renamed")), QStringLiteral("Chart")}));
    }

    // Done and Escape close the model and the sheet; embedded, neither exists nor closes anything.
    void doneAndEscapeCloseTheSheetOnly() {
        // Both ways of closing have to end alike, so they share the same checks, each with its own
        // model and sheet.
        for (const bool escape : {false, true}) {
            PluginInspectorModel model(idleManager());
            // The owner deletes the view. It is declared after the model, so it goes first and the
            // view never outlives the model it refers to.
            QWidget owner;
            auto* view = new PluginInspectorView(model, false, &owner);
            PluginInspectorModelProbe(model).item(inspector());
            // open() shows the sheet and returns at once, so the test can go on to press the key
            // or button.
            view->open();
            QVERIFY(view->isVisible());
            if (escape)
                QTest::keyClick(view, Qt::Key_Escape);
            else
                QTest::mouseClick(view->doneButton(), Qt::LeftButton);
            QVERIFY(!view->isVisible());
            // Done gives the same result code as Escape: the sheet has nothing to accept, only to
            // close.
            QCOMPARE(view->result(), int(QDialog::Rejected));
            QVERIFY(!model.item());
        }
        // The embedded case has no Done button to click, so only Escape is tried. A dialog
        // normally closes on that key, so the view has to keep it from doing so, and the open
        // inspector must stay in the model.
        PluginInspectorModel model(idleManager());
        PluginInspectorView embedded(model, true);
        PluginInspectorModelProbe(model).item(inspector());
        embedded.show();
        QVERIFY(!embedded.doneButton());
        QTest::keyClick(&embedded, Qt::Key_Escape);
        QVERIFY(embedded.isVisible());
        QVERIFY(model.item());
    }

    // Plugin strings show literally: markup, ampersands, tabs and line feeds.
    void pluginStringsArePlainText() {
        // The same kinds of characters in every place a plugin can name: title, description,
        // action, section and tab.
        const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"><b>bold</b> & more\tand\nnext");
        PluginInspectorModel model(idleManager());
        PluginInspectorView view(model, true);
        InstalledInspector item = inspector({textField(QStringLiteral("a"), QStringLiteral("A"))},
                                            QList<PluginInspectorSection>{{QStringLiteral("s"), hostile, hostile,
                                                                           {QStringLiteral("a")}}});
        item.page.title = hostile;
        item.page.description = hostile;
        item.page.actionTitle = hostile;
        // The item is changed before it is handed over, so the view sees these strings from its
        // first redraw.
        PluginInspectorModelProbe(model).item(item).output(tabsAnswer(hostile));
        // Each stands isolated (invisible marks around each line), its characters as written.
        QCOMPARE(view.titleLabel()->text(), isolatedPluginText(hostile));
        // The title is a single run and was compared above. The two others may span lines, where
        // each line is isolated by itself, so they are compared in that form. The plain text
        // format is asked of all three.
        for (QLabel* label : {view.titleLabel(), view.descriptionLabel(), view.sectionHeaders().at(0)}) {
            if (label != view.titleLabel())
                QCOMPARE(label->text(), isolatedPluginLines(hostile));
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        // Buttons and tabs take an ampersand as the mark of a shortcut key, so it has to be
        // escaped there to show as written. Labels without a buddy do not need this.
        QCOMPARE(view.runButton()->text(), withoutMnemonic(isolatedPluginText(hostile)));
        QCOMPARE(view.resultTabs()->tabText(1), withoutMnemonic(isolatedPluginText(hostile)));
    }

    // The page layout: the declared page in its scroll area, the action button, Cancel while
    // running, Done without a key; an embedded one has no Done.
    void aLayoutInspectorIsDrawnAsItsPage() {
        InstalledInspector item = inspector({textField(QStringLiteral("a"), QStringLiteral("Name"))});
        PluginPage layout = textPage(QStringLiteral("layout"));
        // The node has an id of its own, "name", and points to the declared field "a" through its
        // field member. The two must not be mixed up.
        PluginPage field;
        field.id = QStringLiteral("name");
        field.type = QStringLiteral("field");
        field.field = QStringLiteral("a");
        PluginPage reset;
        reset.id = QStringLiteral("reset");
        reset.type = QStringLiteral("button");
        reset.title = QStringLiteral("Reset");
        reset.action = QStringLiteral("reset");
        PluginPage results;
        results.id = QStringLiteral("results");
        results.type = QStringLiteral("results");
        // textPage has already set the children, so the optional holds a list to append to. The
        // nodes follow its text in this order.
        layout.children->append({field, reset, results});
        // Checks the test's own page against the declared fields first, so a mistake in it fails
        // here and not as a puzzling layout later.
        QVERIFY_THROWS_NO_EXCEPTION(layout.validate(item.page.fields));
        item.page.layout = layout;
        for (const bool embedded : {false, true}) {
            PluginInspectorModel model(idleManager());
            QWidget owner;
            // The owner is declared after the model here too, so the view is destroyed before the
            // model.
            auto* view = new PluginInspectorView(model, embedded, &owner);
            PluginInspectorModelProbe probe(model);
            probe.item(item);
            owner.show();
            view->open();
            QVERIFY(view->showsPageLayout());
            QCOMPARE(view->size(), QSize(760, 640));
            if (!embedded)
                saveScreenshot(view, QStringLiteral("plugin-inspector-layout.png"));
            // Title, form, hint and tabs of the form layout must all be absent, because the page
            // takes their place. Only the embedded flag decides about Done.
            QStringList shown{QStringLiteral("layout"), QStringLiteral("run")};
            if (!embedded)
                shown.append(QStringLiteral("done"));
            QCOMPARE(shownParts(*view), sorted(shown));
            QVERIFY(view->layoutPage());
            QCOMPARE(view->runButton()->text(), isolatedPluginText(QStringLiteral("Look Now")));
            // As the default button of the dialog, Run answers the Enter key.
            QVERIFY(view->runButton()->isDefault());
            PluginPageView* page = view->layoutPage();
            // Busy and an error at once, with five lines of text: Cancel appears, Run goes off and
            // the message is kept whole, line feeds included.
            probe.busy(true).error(QStringLiteral("Late.\nSecond line.\nThird.\nFourth.\nFifth."));
            QVERIFY(view->cancelButton()->isVisibleTo(view));
            QVERIFY(!view->runButton()->isEnabled());
            QCOMPARE(view->errorLabel()->text(), QStringLiteral("Late.\nSecond line.\nThird.\nFourth.\nFifth."));
            // Publications do not build the page again.
            QCOMPARE(view->layoutPage(), page);
            // Unlike the form layout shown as a sheet, the page layout stays open on Escape
            // whether it is embedded or not, and its inspector stays in the model.
            QTest::keyClick(view, Qt::Key_Escape);
            QVERIFY(view->isVisible());
            QVERIFY(model.item());
        }
    }

    // The sample analytics plugin through the real runner: opened from the palette's Inspectors
    // menu over the palette in a window, its sectioned form, its page with a chart, a calendar and
    // a tree, and its tabs with the bar chart last.
    void theSampleAnalyticsRunFromThePalette() {
        SampleManager samples{QStringLiteral("analytics")};
        // Has to come before the palette opens, as the palette lists the inspectors of this
        // plugin.
        QVERIFY(samples.enable(QStringLiteral("com.example.analytics")));
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("sales.sqlite"));
        // Two tables, customers and orders, and one view over orders. The counts checked after the
        // second run depend on this script, so a table added here changes them.
        QVERIFY(runScript(path, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
                                "INSERT INTO customers(name) VALUES ('Ada'), ('Grace'), ('Linus');"
                                "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER, total REAL);"
                                "INSERT INTO orders(customer, total) VALUES (1, 9.5), (2, 12.0);"
                                "CREATE VIEW big AS SELECT * FROM orders WHERE total > 10;"));
        auto database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        // The sample manager owns the plugin manager, so the shared pointer gets a deleter that
        // does nothing. Without it the manager would be destroyed twice. The samples are declared
        // first and so outlive the workspace.
        Workspace workspace(
            test::windowServices(std::shared_ptr<PluginManager>(&samples.manager(), [](PluginManager*) {})));
        WorkspaceView window(workspace);
        window.show();
        PluginPaletteModel& palette = workspace.pluginPalette();
        palette.open({.database = database});
        workspace.setPluginPaletteShown(true);
        // value(0) gives null when no sheet is open, so the test fails at the check below instead
        // of reading past the end of the list.
        auto* paletteView = qobject_cast<PluginPaletteView*>(window.presentedSheets().value(0));
        QVERIFY(paletteView);
        // The real runner may be slow to start, so the wait allows up to three minutes. The
        // palette has to be idle and the button visible, as the menu is read right after.
        QTRY_VERIFY_WITH_TIMEOUT(!palette.busy() && paletteView->inspectorsButton()->isVisible(), 180000);
        const QList<QAction*> actions = paletteView->inspectorsButton()->menu()->actions();
        QCOMPARE(actions.size(), 2);
        // The title and the plugin's name are isolated separately, with a dash between them that
        // belongs to neither.
        QCOMPARE(actions.at(0)->text(), QStringLiteral("\u2068Database Overview\u2069 \u2014 \u2068Analytics\u2069"));

        actions.at(0)->trigger();
        // The inspector is found beneath the palette, which shows that it opened over it and not
        // as a sheet of its own on the window.
        auto* view = paletteView->findChild<PluginInspectorView*>();
        QVERIFY(view);
        QVERIFY(view->isVisible());
        QCOMPARE(view->titleLabel()->text(), QStringLiteral("\u2068Database Overview\u2069"));
        QCOMPARE(view->sectionHeaders().size(), 2);
        saveScreenshot(view, QStringLiteral("plugin-inspector-sections.png"));
        PluginInspectorModel& model = workspace.pluginInspector();
        // "Tables" holds integers: its whole number shows without a fraction.
        const QList<PluginInspectorField>& fields = model.item()->page.fields;
        const auto tables = std::find_if(fields.cbegin(), fields.cend(),
                                         [](const PluginInspectorField& field) { return field.id == u"limit"; });
        // The checks run from left to right, so the iterator is read only once it is known to
        // point to a field.
        QVERIFY(tables != fields.cend() && tables->integer == true && tables->initialValue.numberValue());
        auto* tablesEditor = view->findChild<QLineEdit*>(QStringLiteral("limit"));
        QVERIFY(tablesEditor);
        // The value is stored as a floating-point number. The cast to an integer gives plain
        // digits, where 1000000.0 formatted directly would read "1e+06".
        QCOMPARE(tablesEditor->text(), QString::number(static_cast<qint64>(*tables->initialValue.numberValue())));
        // The click has to make the model busy before it returns. Otherwise the wait below would
        // end at once, before any answer had come.
        QTest::mouseClick(view->runButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        // If the run failed, the plugin's own error becomes the message of the test.
        QVERIFY2(model.output(), qPrintable(model.error().value_or(QString())));
        QVERIFY(view->answerArea()->isVisible());
        QVERIFY(!view->resultTabs()->isVisible() && !view->singleResult()->isVisible() && !view->hintLabel()->isVisible());
        QWidget* answer = view->answerArea()->widget();
        // One of each exactly, so a part drawn twice fails the test just as a missing one does.
        QCOMPARE(answer->findChildren<PluginComposedChart*>().size(), 1);
        QCOMPARE(answer->findChildren<PluginCalendarView*>().size(), 1);
        QCOMPARE(answer->findChildren<PreviewTreeView*>().size(), 1);
        saveScreenshot(view, QStringLiteral("plugin-inspector-composed-page.png"));

        // Done closes the inspector and its sheet; the second inspector shows tabs.
        QTest::mouseClick(view->doneButton(), Qt::LeftButton);
        // Retried because the sheet may be deleted only once the event loop runs, whereas the
        // model is already empty when it is checked next.
        QTRY_VERIFY(!paletteView->findChild<PluginInspectorView*>());
        QVERIFY(!model.item() && !model.shown());
        // The actions were read before the first inspector opened, so the menu has to keep them
        // while one is opened and closed.
        actions.at(1)->trigger();
        // Looked up again because the earlier pointer belongs to the sheet that is gone.
        view = paletteView->findChild<PluginInspectorView*>();
        QVERIFY(view);
        // This inspector shows no criteria, so it can be run straight away.
        QVERIFY(!view->formArea()->isVisible());
        QTest::mouseClick(view->runButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 180000);
        QVERIFY2(model.output(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(tabTitles(view->resultTabs()),
                 QStringList({isolatedPluginText(QStringLiteral("Tables")),
                              isolatedPluginText(QStringLiteral("Schema Objects")), QStringLiteral("Chart")}));
        // value(0) gives an empty metric if there is none, which fails the comparison without a
        // crash. The values of metrics are strings, hence the quoted 2.
        QCOMPARE(view->metricsView()->metrics().value(0).value, QStringLiteral("2"));
        // The first tab is selected when the answer arrives, so this counts the rows of "Tables":
        // two, as many as the script created.
        QCOMPARE(model.result()->rows.size(), 2);
        view->resultTabs()->setCurrentIndex(2);
        QCOMPARE(model.selectedTabID(), PluginInspectorView::chartTabID);
        saveScreenshot(view, QStringLiteral("plugin-inspector-tabs-chart.png"));
        // The inspector depends on the palette it was opened from, so closing the palette has to
        // empty the inspector's model too, without a click on Done.
        palette.close();
        QVERIFY(!model.item());
    }
};

// The test class is defined in this source file, so the moc code that its slots need is included
// after it.
ORVIK_QTEST_MAIN(PluginInspectorViewTest)
#include "tst_plugininspectorview.moc"
