/*
 * Checks how a plugin's page description turns into widgets and how those widgets follow the
 * inspector model. Pages come from JSON or are put together in code, go into a PluginPageView
 * together with a Session's model, and are shown before anything is asserted. Tests find a
 * component's view by its id, which serves as the object name, and then reach the Qt widget inside
 * it. Run states are not produced by a real job: the probe writes them into the model and emits
 * its signals, and the tests read what the view shows next.
 */
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/PluginComposedResults.h"
#include "Orvik/Plugins/PluginFieldsView.h"
#include "Orvik/Plugins/PluginInspectorChartView.h"
#include "Orvik/Plugins/PluginInspectorMetricsView.h"
#include "Orvik/Plugins/PluginInspectorModel.h"
#include "Orvik/Plugins/PluginInspectorResultView.h"
#include "Orvik/Plugins/PluginNoticeButton.h"
#include "Orvik/Plugins/PluginPageView.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <memory>

namespace orvik {

// Puts the model into the states a run passes through, as its own operations would leave them.
class PluginInspectorModelProbe {
public:
    // All four members are written before either signal goes out, so a slot that reads the model
    // sees the whole new state and not a mix of two. Each call replaces everything: passing
    // nullopt clears what an earlier call had set.
    static void set(PluginInspectorModel& model, bool busy, std::optional<PluginJobEvent> progress,
                    std::optional<PluginInspection> output, std::optional<QString> error) {
        model.busy_ = busy;
        model.progress_ = std::move(progress);
        model.output_ = std::move(output);
        model.error_ = std::move(error);
        Q_EMIT model.busyChanged();
        Q_EMIT model.changed();
    }
};

} // namespace orvik

using namespace orvik;
using Probe = PluginInspectorModelProbe;

namespace {

PluginPage page(const char* json) { return PluginPage::fromJson(QByteArrayView(json)); }
PluginInspection inspection(const char* json) { return PluginInspection::fromJson(QByteArrayView(json)); }

// The two counts are independent. Both given, as in 3 and 10, make a measurable step, while 3 with
// nullopt is a count whose end is unknown.
PluginJobEvent progressEvent(std::optional<std::int64_t> completed, std::optional<std::int64_t> total) {
    return PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
}

// The inspector of the layout tests: a text and a number criterion and a registered layout.
InstalledInspector layoutInspector(const PluginPage& layout) {
    // The action title matters to the layout tests: the page's "go" button has no title of its own
    // and is expected to show "Run" from here.
    PluginInspector declared;
    declared.id = QStringLiteral("overview");
    declared.title = QStringLiteral("Overview");
    declared.description = QString();
    declared.actionTitle = QStringLiteral("Run");
    // The ids "name" and "limit" are what the layout's field components refer to, and the values
    // "alpha" and 5 are what a reset must bring back.
    declared.fields = {
        PluginInspectorField{QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("Name"),
                             PluginInspectorValue::text(QStringLiteral("alpha")), {}, {}, {}, {}, {}, {}},
        PluginInspectorField{QStringLiteral("limit"), QStringLiteral("number"), QStringLiteral("Limit"),
                             PluginInspectorValue::number(5), {}, {}, {}, {}, {}, {}},
    };
    declared.layout = layout;
    return InstalledInspector{QStringLiteral("com.example.pages"), QStringLiteral("Pages"), declared};
}

// Several titles are left out on purpose of the checks that follow: the "about" stack falls back
// to its id as tab text, the "note" alert to "Notice", and "go" to the inspector's action title.
// The progress and results components sit in the first tab, so they are on show without switching
// tabs.
const char* const layoutJson =
    R"({"id":"root","type":"page","title":"Sales overview","children":[)"
    R"({"id":"criteria","type":"stack","axis":"horizontal","title":"hidden title","children":[)"
    R"({"id":"nameField","type":"field","field":"name"},{"id":"limitField","type":"field","field":"limit"},)"
    R"({"id":"reset","type":"button","title":"Reset","action":"reset"},{"id":"go","type":"button"}]},)"
    R"({"id":"views","type":"tabs","children":[)"
    R"({"id":"out","type":"stack","title":"Output","children":[{"id":"progress","type":"progress"},{"id":"slot","type":"results"}]},)"
    R"({"id":"about","type":"stack","children":[{"id":"note","type":"alert","text":"Read only."}]}]}]})";

// A model over a plugin manager that never runs anything here, opened on `inspector`.
struct Session {
    // Declaration order counts here. The manager pointer is taken out of roots and the model is
    // built on that pointer, so roots must be constructed first and, as members are destroyed in
    // reverse, goes last.
    ManagerRoots roots;
    // The empty deleter leaves ownership with roots. With the default deleter the manager would be
    // deleted twice, once by the last shared_ptr and once by roots.
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    PluginInspectorModel model{manager};

    // Without an inspector the model stays unopened, which is enough for tests that look only at
    // rendering.
    explicit Session(const std::optional<InstalledInspector>& inspector = std::nullopt) {
        if (inspector)
            model.open(*inspector, nullptr, std::nullopt);
    }
};

// Finds the component's view first and then a T below it, so equal widget types in other
// components are not mixed up. findChild does not consider the object it is called on, hence the
// separate check for the root's own id. The result is null when either the component or the widget
// is missing.
template <typename T>
T* part(QWidget& root, const QString& componentID) {
    auto* view = root.objectName() == componentID ? qobject_cast<PluginPageView*>(&root)
                                                   : root.findChild<PluginPageView*>(componentID);
    return view ? view->findChild<T*>() : nullptr;
}

// A hidden status line reads as an empty string. isVisible is also false when an ancestor is
// hidden, so the window must be shown and the tab with the progress component must be current. The
// page must hold a component with the id "progress", since the lookups are chained without a null
// check.
QString progressLine(QWidget& root) {
    auto* status = root.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QLabel*>(QStringLiteral("progressStatus"));
    return status->isVisible() ? status->text() : QString();
}

// A page of 64 components nested 8 deep: a chain of seven stacks below the root, each holding
// eight texts and alerts.
PluginPage deepPage(const QString& text) {
    // Running number for the ids. Each stack takes its number before its children do, so the chain
    // is n1 to n7, the innermost leaves are n8 to n15 and the outermost stack's leaves are n56 to
    // n63. Two pages built with different texts therefore have the same ids and shape.
    int made = 1;
    auto leaf = [&](bool alert) {
        PluginPage node{QStringLiteral("n%1").arg(made++), alert ? QStringLiteral("alert") : QStringLiteral("text")};
        if (alert)
            node.title = QStringLiteral("T");
        node.text = text;
        return node;
    };
    // A std::function held in a named variable lets the lambda call itself through the reference
    // capture. The nested stack is appended ahead of the eight leaves. Seven stacks with eight
    // leaves each give 7 + 56 = 63 components, and the root makes 64.
    std::function<PluginPage(int)> stack = [&](int depth) {
        PluginPage node{QStringLiteral("n%1").arg(made++), QStringLiteral("stack")};
        // children is optional, so it needs an empty list in it before anything can be appended.
        node.children = QList<PluginPage>{};
        if (depth < 7)
            node.children->append(stack(depth + 1));
        for (int index = 0; index < 8; ++index)
            node.children->append(leaf(index % 2 == 1));
        return node;
    };
    PluginPage root{QStringLiteral("root"), QStringLiteral("page")};
    root.children = QList<PluginPage>{stack(1)};
    return root;
}

// Counts the node itself as well as everything below it, so a leaf gives 1. Absent children are
// treated as an empty list.
int countComponents(const PluginPage& node) {
    int count = 1;
    for (const PluginPage& child : node.children.value_or(QList<PluginPage>{}))
        count += countComponents(child);
    return count;
}

// Counts steps down from the node, not levels: a leaf gives 0. For deepPage the seventh stack is
// at 7 and its leaves at 8.
int depthOf(const PluginPage& node) {
    int deepest = 0;
    for (const PluginPage& child : node.children.value_or(QList<PluginPage>{}))
        deepest = std::max(deepest, 1 + depthOf(child));
    return deepest;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending.
class PluginPageViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One view goes through a whole life: first display, editing, reset, a run, its end, a failure
    // and closing. The stages build on each other, so a step moved or removed changes what the
    // later ones find in the editors and the model.
    void aLayoutPageRendersAndFollowsItsInspector() {
        const PluginPage layout = page(layoutJson);
        // The page member read here is the declared inspector, not the layout, so the layout is
        // validated against the two criteria its field components name.
        layout.validate(layoutInspector(layout).page.fields);
        Session session(layoutInspector(layout));
        PluginInspectorModel& model = session.model;
        PluginPageView view(layout, &model);
        view.resize(760, 560);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // The page's title shows; the horizontal stack's does not.
        QStringList titles;
        for (QLabel* title : view.findChildren<QLabel*>(QStringLiteral("pageTitle")))
            titles.append(title->text());
        QCOMPARE(titles, (QStringList{QStringLiteral("Sales overview"), QStringLiteral("Output")}));
        auto* tabs = part<QTabWidget>(view, QStringLiteral("views"));
        QVERIFY(tabs);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Output"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("about"));
        QVERIFY(tabs->minimumHeight() >= 300);
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("note"))->title(), QStringLiteral("Notice"));
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("note"))->message(), QStringLiteral("Read only."));
        QCOMPARE(progressLine(view), QStringLiteral("Not started"));
        auto* slot = part<PluginComposedResults>(view, QStringLiteral("slot"));
        QCOMPARE(slot->statusLine()->text(), QStringLiteral("Run to load results."));

        // The field editors write the model; reset puts back the initial criteria.
        auto* name = part<QLineEdit>(view, QStringLiteral("nameField"));
        auto* limit = part<QLineEdit>(view, QStringLiteral("limitField"));
        QCOMPARE(name->text(), QStringLiteral("alpha"));
        QCOMPARE(limit->text(), QStringLiteral("5.0"));
        // With the old text selected, the typed "beta" replaces "alpha" instead of being added to
        // it.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("beta"));
        limit->clear();
        QTest::keyClicks(limit, QStringLiteral("12"));
        QCOMPARE(model.fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("beta")));
        // The number criterion is followed as the text being typed, so the draft is "12" as
        // entered, whereas the initial 5 is written out as "5.0".
        QCOMPARE(model.numberDrafts().value(QStringLiteral("limit")), QStringLiteral("12"));
        QTest::mouseClick(part<QPushButton>(view, QStringLiteral("reset")), Qt::LeftButton);
        QCOMPARE(model.fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("alpha")));
        QCOMPARE(model.numberDrafts().value(QStringLiteral("limit")), QStringLiteral("5.0"));
        QCOMPARE(name->text(), QStringLiteral("alpha"));
        QCOMPARE(limit->text(), QStringLiteral("5.0"));

        // A run: publications update the leaves and make no widget again, so half-typed text stays.
        name->setFocus();
        // Focus given from code does not select the text, and the reset left the cursor at the
        // end, so the keys append and the editor holds "alpha-draft". This unfinished input must
        // survive all the state changes below.
        QTest::keyClicks(name, QStringLiteral("-draft"));
        auto* go = part<QPushButton>(view, QStringLiteral("go"));
        QCOMPARE(go->text(), QStringLiteral("Run"));
        Probe::set(model, true, std::nullopt, std::nullopt, std::nullopt);
        QVERIFY(!go->isEnabled());
        QVERIFY(!part<PluginFieldsView>(view, QStringLiteral("nameField"))->isEnabled());
        auto* bar = view.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QProgressBar*>();
        QCOMPARE(bar->maximum(), 0); // indeterminate while no count is known
        QCOMPARE(view.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QLabel*>(QStringLiteral("progressLabel"))->text(),
                 QStringLiteral("Working…"));
        QCOMPARE(slot->statusLine()->text(), QStringLiteral("Working…"));
        Probe::set(model, true, progressEvent(3, std::nullopt), std::nullopt, std::nullopt);
        QCOMPARE(bar->maximum(), 0); // a count without a total is no measure
        Probe::set(model, true, progressEvent(3, 10), std::nullopt, std::nullopt);
        QCOMPARE(bar->maximum(), 10);
        QCOMPARE(bar->value(), 3);
        QCOMPARE(bar->accessibleDescription(), QStringLiteral("3 of 10"));
        QCOMPARE(view.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QLabel*>(QStringLiteral("progressLabel"))->text(),
                 QStringLiteral("Progress"));
        // A count stays on show after the run, ahead of the status line.
        Probe::set(model, false, progressEvent(10, 10), inspection(R"({"columns":["n"],"rows":[],"truncated":false})"), std::nullopt);
        QCOMPARE(progressLine(view), QString());
        // An inspection without rows still counts as an answer: with no count to show, the line
        // reads "Completed" and not "Not started".
        Probe::set(model, false, std::nullopt, inspection(R"({"columns":["n"],"rows":[],"truncated":false})"), std::nullopt);
        QCOMPARE(progressLine(view), QStringLiteral("Completed"));
        QVERIFY(go->isEnabled());
        QVERIFY(slot->resultView());
        test::saveScreenshot(&view, QStringLiteral("plugin-page-layout.png"));
        Probe::set(model, false, std::nullopt, std::nullopt, QStringLiteral("Inspector did not return results."));
        QCOMPARE(progressLine(view), QStringLiteral("Stopped"));
        // The fields and buttons are the same widgets; only the result slot was made again.
        for (QWidget* widget : {static_cast<QWidget*>(name), static_cast<QWidget*>(limit), static_cast<QWidget*>(go), static_cast<QWidget*>(tabs)})
            QVERIFY(view.findChildren<QWidget*>().contains(widget));
        QCOMPARE(name->text(), QStringLiteral("alpha-draft"));
        QCOMPARE(model.fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("alpha-draft")));

        // Cancelling clears the answer; the run had cleared the error.
        Probe::set(model, false, std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(progressLine(view), QStringLiteral("Not started"));
        // Closed, the field components show no editor and the buttons stay off.
        model.close();
        // The fields view itself is still found after closing; it is its list of fields that
        // becomes empty.
        QCOMPARE(part<PluginFieldsView>(view, QStringLiteral("nameField"))->fields().size(), 0);
        QVERIFY(!go->isEnabled());
    }

    // The rows pair kinds lacking the data they display with two that must appear. A text
    // component is the exception among the bare ones: with no text given it still shows. Kinds are
    // matched by exact case, so "Text" is treated like an unknown kind even though it carries
    // text.
    void componentsWithoutTheirPayloadShowNothing_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("shows");
        QTest::newRow("table") << R"({"id":"c","type":"table"})" << false;
        QTest::newRow("metric") << R"({"id":"c","type":"metric"})" << false;
        QTest::newRow("chart") << R"({"id":"c","type":"chart"})" << false;
        QTest::newRow("calendar") << R"({"id":"c","type":"calendar"})" << false;
        QTest::newRow("tree") << R"({"id":"c","type":"tree"})" << false;
        QTest::newRow("unknown kind") << R"({"id":"c","type":"video"})" << false;
        QTest::newRow("kind in another case") << R"({"id":"c","type":"Text","text":"x"})" << false;
        QTest::newRow("empty text") << R"({"id":"c","type":"text"})" << true;
        QTest::newRow("metric") << R"({"id":"c","type":"metric","metric":{"id":"m","label":"Rows","value":"18446744073709551615"}})" << true;
    }
    void componentsWithoutTheirPayloadShowNothing() {
        QFETCH(QString, json);
        QFETCH(bool, shows);
        Session session;
        // The row's JSON is spliced in as the second child, after a text that renders normally, so
        // the page around the tested component is the same in each row.
        const QByteArray stack = R"({"id":"s","type":"stack","children":[{"id":"before","type":"text","text":"b"},)" +
                                 json.toUtf8() + "]}";
        PluginPageView view(PluginPage::fromJson(QByteArrayView(stack)), &session.model);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* component = view.findChild<PluginPageView*>(QStringLiteral("c"));
        // Either outcome passes for a component that should not show: no view made for it, or a
        // view that is hidden.
        QCOMPARE(component && component->isVisible(), shows);
    }

    void stacksLayOutByTheirAxis_data() {
        QTest::addColumn<QString>("axis");
        QTest::addColumn<bool>("horizontal");
        // A null string stands for a page without an axis; the test then leaves the optional unset
        // instead of storing an empty text.
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("vertical") << QStringLiteral("vertical") << false;
        QTest::newRow("other text") << QStringLiteral("Horizontal") << false;
        QTest::newRow("horizontal") << QStringLiteral("horizontal") << true;
    }
    void stacksLayOutByTheirAxis() {
        QFETCH(QString, axis);
        QFETCH(bool, horizontal);
        PluginPage stack = page(R"({"id":"s","type":"stack","title":"Heading","children":[)"
                                R"({"id":"a","type":"text","text":"first"},{"id":"b","type":"text","text":"second"}]})");
        if (!axis.isNull())
            stack.axis = axis;
        Session session;
        PluginPageView view(stack, &session.model);
        view.resize(600, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* first = view.findChild<PluginPageView*>(QStringLiteral("a"));
        auto* second = view.findChild<PluginPageView*>(QStringLiteral("b"));
        // Both comparisons are needed to tell the directions apart. Side by side, the second text
        // has the larger x but no larger y; stacked, it has the larger y but no larger x. An axis
        // of "Horizontal" must give the second result, as only the lower-case word counts.
        QCOMPARE(second->x() > first->x(), horizontal);
        QCOMPARE(second->y() > first->y(), !horizontal);
        // Every row has the title "Heading", so a missing label can come only from the axis.
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("pageTitle")) != nullptr, !horizontal);
    }

    void pluginTextShowsLiterally() {
        // Mixes what Qt widgets may interpret: tags that a QLabel on automatic format can take for
        // rich text, ampersands that tabs and buttons read as shortcut markers, and a tab and a
        // line break.
        const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> & R&D\tTab\nLine");
        PluginPage root{QStringLiteral("root"), QStringLiteral("page")};
        root.title = hostile;
        PluginPage text{QStringLiteral("body"), QStringLiteral("text")};
        text.text = hostile;
        PluginPage form{QStringLiteral("form"), QStringLiteral("form")};
        form.title = hostile;
        form.children = QList<PluginPage>{text};
        PluginPage tab{QStringLiteral("tab"), QStringLiteral("stack")};
        tab.title = hostile;
        PluginPage tabs{QStringLiteral("tabs"), QStringLiteral("tabs")};
        tabs.children = QList<PluginPage>{tab};
        PluginPage alert{QStringLiteral("alert"), QStringLiteral("alert")};
        alert.title = hostile;
        alert.text = hostile;
        PluginPage progress{QStringLiteral("progress"), QStringLiteral("progress")};
        progress.title = hostile;
        root.children = QList<PluginPage>{form, tabs, alert, progress};

        Session session;
        PluginPageView view(root, &session.model);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QList<QLabel*> titles = view.findChildren<QLabel*>(QStringLiteral("pageTitle"));
        // The three are the page, the form and the stack inside the tab. The alert puts its title
        // on its button and the progress component in its own label, so neither adds one.
        QCOMPARE(titles.size(), 3);
        for (QLabel* label : titles + QList<QLabel*>{part<QLabel>(view, QStringLiteral("body"))}) {
            QCOMPARE(label->text(), hostile);
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        // Tab and button captions treat an ampersand as a mnemonic, so the expected text goes
        // through withoutMnemonic, unlike the labels, which must hold the string unchanged.
        QCOMPARE(part<QTabWidget>(view, QStringLiteral("tabs"))->tabText(0), withoutMnemonic(hostile));
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("alert"))->text(), withoutMnemonic(hostile));
        // With counts known, the progress label shows the component's title; an untitled component
        // shows "Progress" in this state.
        Probe::set(session.model, true, progressEvent(1, 2), std::nullopt, std::nullopt);
        auto* label = view.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QLabel*>(QStringLiteral("progressLabel"));
        QCOMPARE(label->text(), hostile);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    // Rebuilds one view 1000 times and compares the application's widget count before and after,
    // so even a single widget left over per rebuild would show up as a large difference.
    void aDeepPageMadeAgainLeavesNoWidgetBehind() {
        const PluginPage first = deepPage(QStringLiteral("first"));
        const PluginPage second = deepPage(QStringLiteral("second"));
        QCOMPARE(countComponents(first), 64);
        QCOMPARE(depthOf(first), 8);
        // The page has no field components, so there are no declared fields to validate against.
        first.validate(std::nullopt);
        Session session;
        auto view = std::make_unique<PluginPageView>(first, &session.model);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Widgets released through deleteLater stay in allWidgets until their deferred delete
        // event is handled. Handling those events here keeps leftovers of the first build out of
        // the baseline; the same call after the loop does so for the rebuilds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qsizetype widgets = QApplication::allWidgets().size();
        // The view starts on the first page, so round 0 switches to the second and every round
        // brings a real change. Round 999 is odd and ends on the first page, which makes the
        // widget counts comparable.
        for (int round = 0; round < 1000; ++round)
            view->setNode(round % 2 ? first : second);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(view->node(), first);
        QCOMPARE(QApplication::allWidgets().size(), widgets);
        // The view stands for the root itself and findChildren leaves it out, so 64 components
        // give 63 nested views.
        QCOMPARE(view->findChildren<PluginPageView*>().size(), 63);
    }

    void aTreeComponentShowsItsOutline() {
        const PluginPage tree = page(R"({"id":"root","type":"page","title":"Schema","children":[{"id":"outline","type":"tree","tree":[)"
                                     R"({"id":"t","label":"orders","value":"table","children":[{"id":"c1","label":"id","value":"INTEGER"},)"
                                     R"({"id":"c2","label":"<b>total</b>","value":"REAL & more"}]},{"id":"v","label":"summary","value":"view"}]}]})");
        Session session;
        PluginPageView view(tree, &session.model);
        view.resize(520, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* outline = part<PreviewTreeView>(view, QStringLiteral("outline"));
        QVERIFY(outline);
        QCOMPARE(outline->height(), 240);
        QCOMPARE(outline->nodes(), *tree.children->first().tree);
        // The top node must be open without a click, so its columns are visible at once.
        QVERIFY(outline->isExpanded(outline->model()->index(0, 0)));
        // Row 1 below row 0 is the "c2" node, whose label holds tags and whose value holds an
        // ampersand. The model's text must equal what lineText makes of that node.
        QCOMPARE(outline->model()->index(1, 0, outline->model()->index(0, 0)).data().toString(),
                 PreviewTreeView::lineText(tree.children->first().tree->first().children->at(1)));
        test::saveScreenshot(&view, QStringLiteral("plugin-page-tree.png"));
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header; its generated code needs the full class definition ahead of it.
ORVIK_QTEST_MAIN(PluginPageViewTest)
#include "tst_pluginpageview.moc"
