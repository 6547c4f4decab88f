/*
 * Checks how a plugin's page description becomes widgets and how those widgets follow the
 * inspector model through a run. Pages come from JSON or are built in code, a PluginPageView or
 * PluginComposedResults is shown over a model, and components are then found by object name, which
 * is their id in the page. Most tests put the model into a state directly through the probe, while
 * one sends real runs through a plugin manager with a scripted runner. The widgets have to be
 * shown and exposed first, because many checks depend on visibility, focus or layout.
 */
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/Inspectors/PluginCalendarView.h"
#include "Orvik/Plugins/Inspectors/PluginComposedChart.h"
#include "Orvik/Plugins/Inspectors/PluginComposedResults.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Plugins/Inspectors/PluginNoticeButton.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"
#include "OrvikCore/Foundation/Graphemes.h"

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
    // Replaces all four parts on each call, so an argument of nullopt clears what an earlier call
    // had set. The assignments come before the first signal, so a slot connected to either one
    // reads the complete new state. Both signals go out even if nothing differs, which lets a test
    // publish the same answer twice. The selected tab is not touched; tests that need one set it
    // themselves.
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

// Leaves every optional part of the node unset, so a test adds just the title, text or children it
// is about.
PluginPage component(const QString& id, const QString& type) {
    PluginPage node;
    node.id = id;
    node.type = type;
    return node;
}

PluginPage page(const char* json) { return PluginPage::fromJson(QByteArrayView(json)); }
PluginInspection inspection(const char* json) { return PluginInspection::fromJson(QByteArrayView(json)); }

// The two counts are separate optionals because a plugin may report work done without a total, a
// case the progress bar treats differently from 3 of 10.
PluginJobEvent progressEvent(std::optional<std::int64_t> completed, std::optional<std::int64_t> total) {
    return PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
}

// The inspector of the layout tests: a text and a number criterion and a registered layout.
InstalledInspector layoutInspector(const PluginPage& layout) {
    PluginInspector declared;
    // RunningSession picks the inspector to open by this id, so the two have to change together.
    declared.id = QStringLiteral("overview");
    declared.title = QStringLiteral("Overview");
    declared.description = QString();
    declared.actionTitle = QStringLiteral("Run");
    declared.fields = {
        PluginInspectorField{QStringLiteral("name"),
                             QStringLiteral("text"),
                             QStringLiteral("Name"),
                             PluginInspectorValue::text(QStringLiteral("alpha")),
                             {},
                             {},
                             {},
                             {},
                             {},
                             {}},
        PluginInspectorField{QStringLiteral("limit"),
                             QStringLiteral("number"),
                             QStringLiteral("Limit"),
                             PluginInspectorValue::number(5),
                             {},
                             {},
                             {},
                             {},
                             {},
                             {}},
    };
    // The layout's field components refer to the criteria above by their ids, "name" and "limit";
    // renaming one here means renaming it in layoutJson too.
    declared.layout = layout;
    return InstalledInspector{QStringLiteral("com.example.pages"), QStringLiteral("Pages"), declared};
}

// The page shared by the layout tests. Adjacent raw strings join into one JSON text, so the commas
// between children sit at the ends of the pieces. The criteria stack is horizontal and has a title
// so that a test can see the title left out. The progress and results leaves sit in the first tab,
// where they are visible without a tab change, and the alert sits in the second.
const char* const layoutJson =
    R"({"id":"root","type":"page","title":"Sales overview","children":[)"
    R"({"id":"criteria","type":"stack","axis":"horizontal","title":"hidden title","children":[)"
    R"({"id":"nameField","type":"field","field":"name"},{"id":"limitField","type":"field","field":"limit"},)"
    R"({"id":"reset","type":"button","title":"Reset","action":"reset"},{"id":"go","type":"button","title":"Run","action":"run"}]},)"
    R"({"id":"views","type":"tabs","children":[)"
    R"({"id":"out","type":"stack","title":"Output","children":[{"id":"progress","type":"progress"},{"id":"slot","type":"results"}]},)"
    R"({"id":"about","type":"stack","title":"About","children":[{"id":"note","type":"alert","title":"Heads up","text":"Read only."}]}]}]})";

// A model over a plugin manager that never runs anything here, opened on `inspector`.
struct Session {
    test::ManagerRoots roots;
    // Borrows the manager that `roots` owns; the empty deleter keeps it from being deleted a
    // second time. The order of the members matters: `roots` is built first and destroyed last,
    // after the model and this pointer are gone.
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    PluginInspectorModel model{manager};

    explicit Session(const std::optional<InstalledInspector>& inspector = std::nullopt) {
        if (inspector)
            model.open(*inspector, nullptr, std::nullopt);
    }
};

// One enabled plugin whose inspector "overview" has the layout of `layoutJson`; its runs are
// answered with what `answer` holds at the time.
struct RunningSession {
    test::ManagerRoots roots;
    // Declared ahead of `database`, so the folder with the SQLite file is removed only after this
    // session's pointer to the database is released.
    QTemporaryDir files;
    std::shared_ptr<PluginDatabase> database;
    // Shared with the runner's script, so a value that a test assigns later is what the next run
    // returns. It starts as an empty optional, which makes a reply without an inspection.
    std::shared_ptr<std::optional<PluginInspection>> answer = std::make_shared<std::optional<PluginInspection>>();
    std::shared_ptr<PluginManager> manager{roots.manager.get(), [](PluginManager*) {}};
    PluginInspectorModel model{manager};

    RunningSession() {
        PluginReply registration = test::commandsReply();
        // The `page` member of an InstalledInspector is the declared inspector, not a PluginPage;
        // the page tree is its `layout`. The plugin id that layoutInspector fills in is dropped
        // here, as the package added below supplies it.
        registration.inspectors = QList<PluginInspector>{layoutInspector(page(layoutJson)).page};
        // Answers a request that names no inspector with the registration, and any other with a
        // copy of the answer held at that moment. The captures are copies: the registration is a
        // local of this constructor, and `answer` is copied as a pointer, so the script does not
        // depend on `this`.
        roots.runner->script = [registration,
                                answer = answer](const PluginRequest& request) -> std::optional<PluginReply> {
            if (!request.inspector)
                return registration;
            PluginReply reply;
            reply.inspection = *answer;
            return reply;
        };
        const QString plugin = QStringLiteral("com.example.pages");
        test::ManagerRoots::addPackage(roots.user(), plugin,
                                       {QStringLiteral("database.read"), QStringLiteral("schema.read")});
        roots.discover();
        roots.enable(plugin);
        const QString path = files.filePath(QStringLiteral("main.sqlite"));
        // The file is created and filled before PluginDatabase is given its path.
        test::runSQL(path, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7);");
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        // Opens the model on the inspector as the manager lists it, after discovery and enabling,
        // rather than on the one built above. If none has the id, the model stays without an item,
        // which the test using this session checks first.
        for (const InstalledInspector& listed : finishedResult(manager->inspectors()))
            if (listed.page.id == u"overview")
                model.open(listed, database, std::nullopt);
    }
};

// Finds the T that renders a component, or null if the id is unknown or its view holds no T. The
// root is compared separately because findChild looks at descendants only. The inner search is
// recursive, so for a container it can also reach a T of a nested component; ask for a leaf, or
// for a type that only the container itself makes.
template <typename T> T* part(QWidget& root, const QString& componentID) {
    auto* view = root.objectName() == componentID ? qobject_cast<PluginPageView*>(&root)
                                                  : root.findChild<PluginPageView*>(componentID);
    return view ? view->findChild<T*>() : nullptr;
}

// Returns the status text of the component with the id "progress", or an empty string while the
// label is hidden. The page must contain that component, as the lookups are not checked. A label
// in a window not yet shown, or in a tab not on show, also counts as hidden.
QString progressLine(QWidget& root) {
    auto* status = root.findChild<PluginPageView*>(QStringLiteral("progress"))
                       ->findChild<QLabel*>(QStringLiteral("progressStatus"));
    return status->isVisible() ? status->text() : QString();
}

// A page of 64 components nested 8 deep: a chain of seven stacks below the root, each holding
// eight texts and alerts.
PluginPage deepPage(const QString& text) {
    // Numbers the nodes in the order they are made. Each stack takes its number before its
    // children, so the stacks are n1 to n7 and the leaves n8 to n63, starting with those of the
    // innermost stack. With the root that makes 1 + 7 + 56 = 64 components.
    int made = 1;
    auto leaf = [&](bool alert) {
        PluginPage node =
            component(QStringLiteral("n%1").arg(made++), alert ? QStringLiteral("alert") : QStringLiteral("text"));
        if (alert)
            node.title = QStringLiteral("T");
        node.text = text;
        return node;
    };
    // A std::function because the lambda calls itself, which a variable declared with auto could
    // not do in its own initializer. The innermost call has depth 7 and adds leaves only; these
    // lie 8 levels below the root.
    std::function<PluginPage(int)> stack = [&](int depth) {
        PluginPage node = component(QStringLiteral("n%1").arg(made++), QStringLiteral("stack"));
        // The list is optional and starts unset, so it has to exist before the appends through
        // `->`.
        node.children = QList<PluginPage>{};
        if (depth < 7)
            node.children->append(stack(depth + 1));
        // Odd positions become alerts, which gives four texts and four alerts in each stack.
        for (int index = 0; index < 8; ++index)
            node.children->append(leaf(index % 2 == 1));
        return node;
    };
    PluginPage root = component(QStringLiteral("root"), QStringLiteral("page"));
    root.children = QList<PluginPage>{stack(1)};
    return root;
}

// Counts the node itself, so a leaf gives 1. An absent child list is treated like an empty one.
int countComponents(const PluginPage& node) {
    int count = 1;
    for (const PluginPage& child : node.children.value_or(QList<PluginPage>{}))
        count += countComponents(child);
    return count;
}

// Counts the levels below the node, so a leaf gives 0. For deepPage the path is the root, seven
// stacks and a leaf, which gives 8.
int depthOf(const PluginPage& node) {
    int deepest = 0;
    for (const PluginPage& child : node.children.value_or(QList<PluginPage>{}))
        deepest = std::max(deepest, 1 + depthOf(child));
    return deepest;
}

} // namespace

// Qt Test pairs a slot whose name ends in _data with the test of the same name and runs that test
// once per row, so such a pair has to be renamed together.
class PluginPageViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aLayoutPageRendersAndFollowsItsInspector() {
        const PluginPage layout = page(layoutJson);
        layout.validate(layoutInspector(layout).page.fields);
        Session session(layoutInspector(layout));
        PluginInspectorModel& model = session.model;
        PluginPageView view(layout, &model);
        view.resize(760, 560);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // The page's title shows; the horizontal stack's does not.
        QStringList titles;
        // findChildren also returns widgets in the tab that is not on show, so the "About" heading
        // is expected too. Sorting makes the comparison independent of the order in which the view
        // creates its labels.
        for (QLabel* title : view.findChildren<QLabel*>(QStringLiteral("pageTitle")))
            titles.append(title->text());
        titles.sort();
        QCOMPARE(titles, (QStringList{isolatedPluginText(QStringLiteral("About")),
                                      isolatedPluginText(QStringLiteral("Output")),
                                      isolatedPluginText(QStringLiteral("Sales overview"))}));
        auto* tabs = part<QTabWidget>(view, QStringLiteral("views"));
        QVERIFY(tabs);
        QCOMPARE(tabs->tabText(0), isolatedPluginText(QStringLiteral("Output")));
        QCOMPARE(tabs->tabText(1), isolatedPluginText(QStringLiteral("About")));
        QVERIFY(tabs->minimumHeight() >= 300);
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("note"))->title(), QStringLiteral("Heads up"));
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("note"))->message(), QStringLiteral("Read only."));
        QCOMPARE(progressLine(view), QStringLiteral("Not started"));
        auto* slot = part<PluginComposedResults>(view, QStringLiteral("slot"));
        QCOMPARE(slot->statusLine()->text(), QStringLiteral("Run to load results."));

        // The field editors write the model; reset puts back the initial criteria.
        auto* name = part<QLineEdit>(view, QStringLiteral("nameField"));
        auto* limit = part<QLineEdit>(view, QStringLiteral("limitField"));
        QCOMPARE(name->text(), QStringLiteral("alpha"));
        // The criterion is declared as the number 5, but its editor starts with the text "5.0";
        // reset has to bring back exactly that text.
        QCOMPARE(limit->text(), QStringLiteral("5.0"));
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("beta"));
        limit->clear();
        QTest::keyClicks(limit, QStringLiteral("12"));
        // A text criterion is written straight to the model's fields, whereas a number is followed
        // as the text typed so far, so "12" is compared as a string.
        QCOMPARE(model.fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("beta")));
        QCOMPARE(model.numberDrafts().value(QStringLiteral("limit")), QStringLiteral("12"));
        QTest::mouseClick(part<QPushButton>(view, QStringLiteral("reset")), Qt::LeftButton);
        QCOMPARE(model.fields().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("alpha")));
        QCOMPARE(model.numberDrafts().value(QStringLiteral("limit")), QStringLiteral("5.0"));
        QCOMPARE(name->text(), QStringLiteral("alpha"));
        QCOMPARE(limit->text(), QStringLiteral("5.0"));

        // A run: publications update the leaves and make no widget again, so half-typed text stays.
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        name->setFocus();
        // Typed at the end of "alpha", this leaves "alpha-draft" in the editor and in the model.
        // The publications that follow must not lose it.
        QTest::keyClicks(name, QStringLiteral("-draft"));
        auto* go = part<QPushButton>(view, QStringLiteral("go"));
        QCOMPARE(go->text(), isolatedPluginText(QStringLiteral("Run")));
        // The start of a run: busy, with no progress, answer or error yet.
        Probe::set(model, true, std::nullopt, std::nullopt, std::nullopt);
        QVERIFY(!go->isEnabled());
        // Qt takes the focus away from a widget that is disabled, so the focus check after the run
        // shows that it was given back.
        QVERIFY(!part<PluginFieldsView>(view, QStringLiteral("nameField"))->isEnabled());
        auto* bar = view.findChild<PluginPageView*>(QStringLiteral("progress"))->findChild<QProgressBar*>();
        QCOMPARE(bar->maximum(), 0); // indeterminate while no count is known
        QCOMPARE(view.findChild<PluginPageView*>(QStringLiteral("progress"))
                     ->findChild<QLabel*>(QStringLiteral("progressLabel"))
                     ->text(),
                 QStringLiteral("Working…"));
        QCOMPARE(slot->statusLine()->text(), QStringLiteral("Working…"));
        Probe::set(model, true, progressEvent(3, std::nullopt), std::nullopt, std::nullopt);
        QCOMPARE(bar->maximum(), 0); // a count without a total is no measure
        Probe::set(model, true, progressEvent(3, 10), std::nullopt, std::nullopt);
        // With both counts known, the total becomes the bar's maximum and the completed count its
        // value; the description carries the same numbers as words for assistive tools.
        QCOMPARE(bar->maximum(), 10);
        QCOMPARE(bar->value(), 3);
        QCOMPARE(bar->accessibleDescription(), QStringLiteral("3 of 10"));
        // This component has no title, so the label falls back to "Progress" once there is a
        // measure. A title from the plugin would stand here instead, as pluginTextShowsLiterally
        // checks.
        QCOMPARE(view.findChild<PluginPageView*>(QStringLiteral("progress"))
                     ->findChild<QLabel*>(QStringLiteral("progressLabel"))
                     ->text(),
                 QStringLiteral("Progress"));
        // A count stays on show after the run, ahead of the status line.
        Probe::set(model, false, progressEvent(10, 10), inspection(R"({"columns":["n"],"rows":[],"truncated":false})"),
                   std::nullopt);
        QCOMPARE(progressLine(view), QString());
        // The same answer without a count. The status line now comes back, and an answer with no
        // error reads as "Completed".
        Probe::set(model, false, std::nullopt, inspection(R"({"columns":["n"],"rows":[],"truncated":false})"),
                   std::nullopt);
        QCOMPARE(progressLine(view), QStringLiteral("Completed"));
        QVERIFY(go->isEnabled());
        // The editor that had focus when the run began has it again.
        QCOMPARE(QApplication::focusWidget(), name);
        QVERIFY(slot->resultView());
        test::saveScreenshot(&view, QStringLiteral("plugin-page-layout.png"));
        // An error without an answer. It reads as "Stopped", which keeps a failed run apart from
        // one that was cancelled.
        Probe::set(model, false, std::nullopt, std::nullopt, QStringLiteral("Inspector did not return results."));
        QCOMPARE(progressLine(view), QStringLiteral("Stopped"));
        // The fields and buttons are the same widgets; only the result slot was made again.
        for (QWidget* widget : {static_cast<QWidget*>(name), static_cast<QWidget*>(limit), static_cast<QWidget*>(go),
                                static_cast<QWidget*>(tabs)})
            QVERIFY(view.findChildren<QWidget*>().contains(widget));
        // Six publications have passed since the typing: three while busy, two with an answer and
        // one with an error.
        QCOMPARE(name->text(), QStringLiteral("alpha-draft"));
        QCOMPARE(model.fields().value(QStringLiteral("name")),
                 PluginInspectorValue::text(QStringLiteral("alpha-draft")));

        // Cancelling clears the answer; the run had cleared the error.
        Probe::set(model, false, std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(progressLine(view), QStringLiteral("Not started"));
        // Closed, the field components show no editor and the buttons stay off.
        model.close();
        QCOMPARE(part<PluginFieldsView>(view, QStringLiteral("nameField"))->fields().size(), 0);
        QVERIFY(!go->isEnabled());
    }

    void aPageButtonRunsTheInspectorAndTheSlotShowsItsAnswer() {
        RunningSession session;
        // Covers the set-up in the session's constructor, which opens nothing if the inspector is
        // not listed. The next line dereferences the item and its layout.
        QVERIFY(session.model.item());
        // The layout is read from the opened item, so the page on show has passed through the
        // registration reply and the manager, not straight from layoutJson.
        PluginPageView view(*session.model.item()->page.layout, &session.model);
        view.resize(760, 560);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* go = part<QPushButton>(view, QStringLiteral("go"));
        auto* slot = part<PluginComposedResults>(view, QStringLiteral("slot"));
        QCOMPARE(progressLine(view), QStringLiteral("Not started"));

        *session.answer = inspection(
            R"({"columns":["x"],"rows":[[{"type":"integer","value":"7"}],[{"type":"integer","value":"8"}]],"truncated":false})");
        QTest::mouseClick(go, Qt::LeftButton);
        // The run ends through the event loop; QTRY_VERIFY keeps it turning while it waits, which
        // a plain QVERIFY would not do.
        QTRY_VERIFY(!session.model.busy());
        QCOMPARE(progressLine(view), QStringLiteral("Completed"));
        QVERIFY(slot->resultView() && slot->resultView()->isVisible());
        QCOMPARE(PluginInspectorResultView::caption(*session.model.result()), QStringLiteral("2 rows returned"));

        // An answer that is no inspection stops the run with the manager's message.
        session.answer->reset();
        QTest::mouseClick(go, Qt::LeftButton);
        QTRY_VERIFY(!session.model.busy());
        QCOMPARE(progressLine(view), QStringLiteral("Stopped"));
        QCOMPARE(session.model.error(), QStringLiteral("Inspector did not return results."));
        // The slot shows the same line as before a first run and does not keep the earlier rows;
        // the failure itself is told by the progress component and the model's error.
        QCOMPARE(slot->statusLine()->text(), QStringLiteral("Run to load results."));
    }

    void componentsWithoutTheirPayloadShowNothing_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("shows");
        // Five known kinds come without the payload they draw and are expected to show nothing.
        QTest::newRow("table") << R"({"id":"c","type":"table"})" << false;
        QTest::newRow("metric") << R"({"id":"c","type":"metric"})" << false;
        QTest::newRow("chart") << R"({"id":"c","type":"chart"})" << false;
        QTest::newRow("calendar") << R"({"id":"c","type":"calendar"})" << false;
        QTest::newRow("tree") << R"({"id":"c","type":"tree"})" << false;
        QTest::newRow("unknown kind") << R"({"id":"c","type":"video"})" << false;
        // Type names are matched by exact case, so "Text" is as unknown as "video" even though it
        // has a text to show.
        QTest::newRow("kind in another case") << R"({"id":"c","type":"Text","text":"x"})" << false;
        // A text component counts as shown even without any text, unlike the kinds above that need
        // a payload.
        QTest::newRow("empty text") << R"({"id":"c","type":"text"})" << true;
        // The value is a string in the JSON. This one is the largest unsigned 64-bit number,
        // beyond what a signed 64-bit integer or an exact double could hold.
        QTest::newRow("metric")
            << R"({"id":"c","type":"metric","metric":{"id":"m","label":"Rows","value":"18446744073709551615"}})"
            << true;
    }
    void componentsWithoutTheirPayloadShowNothing() {
        QFETCH(QString, json);
        QFETCH(bool, shows);
        Session session;
        // The component is put into a stack after an ordinary text, so its parent is on show
        // whatever the component does, and the visibility found below is its own. The bytes are
        // kept in a variable because the view passed to fromJson does not own them.
        const QByteArray stack =
            R"({"id":"s","type":"stack","children":[{"id":"before","type":"text","text":"b"},)" + json.toUtf8() + "]}";
        PluginPageView view(PluginPage::fromJson(QByteArrayView(stack)), &session.model);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* component = view.findChild<PluginPageView*>(QStringLiteral("c"));
        // A component that was never made and one that was made but hidden both count as not
        // shown.
        QCOMPARE(component && component->isVisible(), shows);
    }

    void stacksLayOutByTheirAxis_data() {
        QTest::addColumn<QString>("axis");
        QTest::addColumn<bool>("horizontal");
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("vertical") << QStringLiteral("vertical") << false;
        // Only the exact word "horizontal" makes a row; any other text in these rows, including
        // this one with a capital, falls back to a column.
        QTest::newRow("other text") << QStringLiteral("Horizontal") << false;
        QTest::newRow("horizontal") << QStringLiteral("horizontal") << true;
    }
    void stacksLayOutByTheirAxis() {
        QFETCH(QString, axis);
        QFETCH(bool, horizontal);
        PluginPage stack =
            page(R"({"id":"s","type":"stack","title":"Heading","children":[)"
                 R"({"id":"a","type":"text","text":"first"},{"id":"b","type":"text","text":"second"}]})");
        // The null string of the "absent" row leaves the axis unset, which is not the same as
        // setting it to an empty text.
        if (!axis.isNull())
            stack.axis = axis;
        Session session;
        PluginPageView view(stack, &session.model);
        view.resize(600, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* first = view.findChild<PluginPageView*>(QStringLiteral("a"));
        auto* second = view.findChild<PluginPageView*>(QStringLiteral("b"));
        // In a row the second text lies further right and not lower, in a column lower and not
        // further right, so the two checks together rule out a mix. The heading goes with the
        // column only.
        QCOMPARE(second->x() > first->x(), horizontal);
        QCOMPARE(second->y() > first->y(), !horizontal);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("pageTitle")) != nullptr, !horizontal);
    }

    void pluginTextShowsLiterally() {
        // One string with markup, ampersands, a tab character and a line break, used for the
        // titles and texts below, so that a single comparison per place shows how it treats all of
        // them.
        const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> & R&D\tTab\nLine");
        PluginPage root = component(QStringLiteral("root"), QStringLiteral("page"));
        root.title = hostile;
        PluginPage text = component(QStringLiteral("body"), QStringLiteral("text"));
        text.text = hostile;
        PluginPage form = component(QStringLiteral("form"), QStringLiteral("form"));
        form.title = hostile;
        form.children = QList<PluginPage>{text};
        PluginPage tab = component(QStringLiteral("tab"), QStringLiteral("stack"));
        tab.title = hostile;
        PluginPage tabs = component(QStringLiteral("tabs"), QStringLiteral("tabs"));
        // The second tab has no title, so its id "untitled" becomes the tab's text.
        tabs.children = QList<PluginPage>{tab, component(QStringLiteral("untitled"), QStringLiteral("stack"))};
        PluginPage alert = component(QStringLiteral("alert"), QStringLiteral("alert"));
        alert.title = hostile;
        alert.text = hostile;
        PluginPage progress = component(QStringLiteral("progress"), QStringLiteral("progress"));
        progress.title = hostile;
        root.children =
            QList<PluginPage>{form, tabs, alert, progress, component(QStringLiteral("plain"), QStringLiteral("alert"))};

        Session session;
        PluginPageView view(root, &session.model);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QList<QLabel*> titles = view.findChildren<QLabel*>(QStringLiteral("pageTitle"));
        // The three are the root, the form and the titled stack in the first tab. The alert and
        // the progress component show their titles in widgets of their own, which do not have this
        // object name.
        QCOMPARE(titles.size(), 3);
        for (QLabel* label : titles + QList<QLabel*>{part<QLabel>(view, QStringLiteral("body"))}) {
            QCOMPARE(label->text(), isolatedPluginLines(hostile));
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        // Tabs and buttons take an ampersand as the mark of a shortcut key, so the expected text
        // goes through withoutMnemonic as well. Labels with headings and body text go through
        // isolatedPluginLines instead.
        QCOMPARE(part<QTabWidget>(view, QStringLiteral("tabs"))->tabText(0), withoutMnemonic(isolatedPluginText(hostile)));
        QCOMPARE(part<QTabWidget>(view, QStringLiteral("tabs"))->tabText(1), isolatedPluginText(QStringLiteral("untitled")));
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("alert"))->text(),
                 withoutMnemonic(isolatedPluginText(hostile)));
        // The button hands back the message unchanged; isolation is applied where the text is
        // displayed.
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("alert"))->message(), hostile);
        // An alert without a title is called "Notice".
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("plain"))->title(), QStringLiteral("Notice"));
        QCOMPARE(part<PluginNoticeButton>(view, QStringLiteral("plain"))->message(), QString());
        // The plugin's title is checked here with a measured run, 1 of 2.
        Probe::set(session.model, true, progressEvent(1, 2), std::nullopt, std::nullopt);
        auto* label = view.findChild<PluginPageView*>(QStringLiteral("progress"))
                          ->findChild<QLabel*>(QStringLiteral("progressLabel"));
        QCOMPARE(label->text(), isolatedPluginLines(hostile));
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void aDeepPageMadeAgainLeavesNoWidgetBehind() {
        const PluginPage first = deepPage(QStringLiteral("first"));
        const PluginPage second = deepPage(QStringLiteral("second"));
        // Confirms that deepPage still has the size and depth that the count of 63 nested views
        // below is worked out from.
        QCOMPARE(countComponents(first), 64);
        QCOMPARE(depthOf(first), 8);
        first.validate(std::nullopt);
        Session session;
        auto view = std::make_unique<PluginPageView>(first, &session.model);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Carries out deletions still pending from the set-up, so that they do not inflate the
        // starting count and hide a leak of the same size.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qsizetype widgets = QApplication::allWidgets().size();
        // Even rounds set `second` and odd ones `first`, so each call gets a page other than the
        // one on show and none repeats its content. The last round is 999, which is odd, so the
        // view ends on `first`, the page the starting count was taken with.
        for (int round = 0; round < 1000; ++round)
            view->setNode(round % 2 ? first : second);
        // The loop never returns to the event loop, so widgets released with deleteLater would
        // still exist here. They have to be deleted before the two totals can be compared.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(view->node(), first);
        QCOMPARE(QApplication::allWidgets().size(), widgets);
        // The view itself renders the root, so 63 of the 64 components are nested views.
        QCOMPARE(view->findChildren<PluginPageView*>().size(), 63);
        // The components made last are on screen.
        for (PluginPageView* component : view->findChildren<PluginPageView*>())
            QVERIFY2(component->isVisible(), qPrintable(component->objectName()));
    }

    void aTreeComponentShowsItsOutline() {
        const PluginPage tree = page(
            R"({"id":"root","type":"page","title":"Schema","children":[{"id":"outline","type":"tree","tree":[)"
            R"({"id":"t","label":"ord\u202Eers","value":"table","children":[{"id":"c1","label":"id","value":"INTEGER"},)"
            R"({"id":"c2","label":"<b>total</b>","value":"REAL & more"}]},{"id":"v","label":"summary","value":"view"}]}]})");
        Session session;
        PluginPageView view(tree, &session.model);
        view.resize(520, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* outline = part<PreviewTreeView>(view, QStringLiteral("outline"));
        QVERIFY(outline);
        // The outline is 240 high here, less than the window's 320.
        QCOMPARE(outline->height(), 240);
        QCOMPARE(outline->nodes(), *tree.children->first().tree);
        // The top node starts expanded, so its children can be seen without a click.
        QVERIFY(outline->isExpanded(outline->model()->index(0, 0)));
        // Row 1 below the first top node is the column "<b>total</b>". Its line has to match what
        // lineText makes of the same node.
        QCOMPARE(outline->model()->index(1, 0, outline->model()->index(0, 0)).data().toString(),
                 PreviewTreeView::lineText(tree.children->first().tree->first().children->at(1)));
        // A label named with a right-to-left override, as a table's name may be, leaves the value
        // after it in order.
        const QStringList faults = test::directionFaults(&view, {QStringLiteral("ord\u202Eers")});
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        test::saveScreenshot(&view, QStringLiteral("plugin-page-tree.png"));
    }
    // Each row gives an output, empty for none, the busy flag and the selected tab, then what the
    // slot should show: the status line, the number of metrics, the tab titles, and whether one
    // table stands alone without tabs.
    void theResultSlotShowsWhatTheRunReturned_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("metrics");
        QTest::addColumn<QStringList>("tabs");
        QTest::addColumn<bool>("single");
        // Holds the members of a table without the enclosing braces, so it can be used both as a
        // whole output with more members added and as the table inside a tab.
        const QString rows =
            QStringLiteral(R"("columns":["n"],"rows":[[{"type":"integer","value":"1"}]],"truncated":false)");
        const QString bars =
            QStringLiteral(R"("chart":{"type":"bar","title":"T","points":[{"id":"n","label":"North","value":"3"}]})");
        auto tab = [&](const char* id) {
            return QStringLiteral(R"({"id":"%1","title":"Tab %1","table":{%2}})").arg(QLatin1String(id), rows);
        };
        QTest::newRow("before a run") << QString() << false << QString() << "Run to load results." << 0 << QStringList()
                                      << false;
        QTest::newRow("while running") << QString() << true << QString() << "Working…" << 0 << QStringList() << false;
        // "__table" is the id under which the model selects the output's own table, as "__chart"
        // selects its chart. A table as the only view needs no tab bar, and its metrics are shown
        // along with it.
        QTest::newRow("table") << "{" + rows + R"(,"metrics":[{"id":"m","label":"Rows","value":"1"}]})" << false
                               << "__table" << QString() << 1 << QStringList() << true;
        // Two views need tabs. "Results" and "Chart" are expected as they stand because they are
        // the program's own words, not the plugin's.
        QTest::newRow("table and chart") << "{" + rows + "," + bars + "}" << false << "__table" << QString() << 0
                                         << QStringList{QStringLiteral("Results"), QStringLiteral("Chart")} << false;
        // Titles from the plugin are isolated, and the chart comes last, after the plugin's tabs.
        QTest::newRow("three tabs and chart")
            << "{\"tabs\":[" + tab("a") + "," + tab("b") + "," + tab("c") + "]," + bars + "}" << false << "a"
            << QString() << 0
            << QStringList{isolatedPluginText(QStringLiteral("Tab a")), isolatedPluginText(QStringLiteral("Tab b")),
                           isolatedPluginText(QStringLiteral("Tab c")), QStringLiteral("Chart")}
            << false;
        QTest::newRow("one tab on show") << "{\"tabs\":[" + tab("a") + "]}" << false << "a" << QString() << 0
                                         << QStringList() << true;
        // A single tab is shown without a tab bar, but only while it is selected. With "b"
        // selected there is neither a table nor a status line.
        QTest::newRow("one tab not selected")
            << "{\"tabs\":[" + tab("a") + "]}" << false << "b" << QString() << 0 << QStringList() << false;
    }
    void theResultSlotShowsWhatTheRunReturned() {
        QFETCH(QString, output);
        QFETCH(bool, busy);
        QFETCH(QString, selected);
        QFETCH(QString, status);
        QFETCH(int, metrics);
        QFETCH(QStringList, tabs);
        QFETCH(bool, single);
        Session session;
        PluginComposedResults slot(&session.model);
        slot.resize(640, 420);
        slot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slot));
        // The temporary bytes from toUtf8 live until the end of this statement, long enough for
        // fromJson to parse them through the view.
        Probe::set(session.model, busy, std::nullopt,
                   output.isEmpty() ? std::nullopt
                                    : std::optional(PluginInspection::fromJson(QByteArrayView(output.toUtf8()))),
                   std::nullopt);
        // Set after the output, as the probe leaves the selection alone. The slot has to follow
        // this change too, since the parts it shows depend on both.
        session.model.setSelectedTabID(selected);
        // The slot has only the parts its present state needs, so a null accessor is read as an
        // empty text or as zero metrics.
        QCOMPARE(slot.statusLine() ? slot.statusLine()->text() : QString(), status);
        QCOMPARE(slot.metricsView() ? int(slot.metricsView()->metrics().size()) : 0, metrics);
        QStringList titles;
        if (slot.tabView()) {
            QCOMPARE(slot.tabView()->height(), 280);
            for (int index = 0; index < slot.tabView()->count(); ++index)
                titles.append(slot.tabView()->tabText(index));
        }
        QCOMPARE(titles, tabs);
        QCOMPARE(slot.resultView() && slot.resultView()->isVisible(), single);
        if (single)
            QCOMPARE(slot.resultView()->height(), 220);
        QVERIFY(!slot.pageView());
    }

    // Checks both directions, from the tab bar to the model and from the model to the tab bar.
    void theTabOnShowIsTheModelsSelectedTab() {
        Session session;
        PluginComposedResults slot(&session.model);
        slot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slot));
        const PluginInspection answer = inspection(
            R"({"tabs":[{"id":"a","title":"A & <b>B</b>","table":{"columns":["n"],"rows":[],"truncated":false}},)"
            R"({"id":"b","title":"Second","table":{"columns":["n"],"rows":[],"truncated":false}}],)"
            R"("chart":{"type":"bar","title":"T","points":[{"id":"n","label":"North","value":"3"}]}})");
        Probe::set(session.model, false, std::nullopt, answer, std::nullopt);
        session.model.setSelectedTabID(QStringLiteral("a"));
        QTabWidget* tabs = slot.tabView();
        QCOMPARE(tabs->tabText(0), withoutMnemonic(isolatedPluginText(QStringLiteral("A & <b>B</b>"))));
        QCOMPARE(tabs->currentIndex(), 0);
        // Stands in for the user choosing the second tab; the model has to take over its id.
        tabs->tabBar()->setCurrentIndex(1);
        QCOMPARE(session.model.selectedTabID(), QStringLiteral("b"));
        // The chart follows the two plugin tabs, so its index is 2.
        session.model.setSelectedTabID(QStringLiteral("__chart"));
        QCOMPARE(tabs->currentIndex(), 2);
        // Searched in the current page only, so finding it also shows that the chart is the tab on
        // show.
        auto* chart = tabs->currentWidget()->findChild<PluginInspectorChartView*>();
        QVERIFY(chart);
        QVERIFY(!chart->showsValues());
        // Publications of the same answer keep the tab view as it is.
        Probe::set(session.model, false, std::nullopt, answer, std::nullopt);
        QCOMPARE(slot.tabView(), tabs);
        QCOMPARE(tabs->currentIndex(), 2);
    }

    void aRunThatReturnsAPageShowsIt() {
        Session session;
        PluginComposedResults slot(&session.model);
        // The chart, the calendar and the table checked below take at least 280 + 330 + 220 = 830
        // of this height, before the headings, the figures and the text.
        slot.resize(760, 1240);
        slot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slot));
        const PluginInspection answer = inspection(
            R"({"page":{"id":"report","type":"page","title":"Weekly report","children":[)"
            R"({"id":"figures","type":"stack","axis":"horizontal","children":[)"
            R"({"id":"orders","type":"metric","metric":{"id":"o","label":"Orders","value":"1284"}},)"
            R"({"id":"customers","type":"metric","metric":{"id":"c","label":"Customers","value":"311"}},)"
            R"({"id":"warn","type":"alert","title":"Late shipments","text":"Three orders are late."}]},)"
            R"({"id":"intro","type":"text","text":"Orders per day, by region."},)"
            R"({"id":"sales","type":"chart","chart":{"type":"bar","title":"Orders","points":[)"
            R"({"id":"1","x":"Mon","y":"12","series":"North"},{"id":"2","x":"Mon","y":"7","series":"South"},)"
            R"({"id":"3","x":"Tue","y":"15","series":"North"},{"id":"4","x":"Tue","y":"9","series":"South"}]}},)"
            R"({"id":"days","type":"calendar","calendar":{"title":"Deliveries","events":[)"
            R"({"id":"d1","title":"Truck 4","start":"2024-03-01T09:00:00Z","end":"2024-03-01T10:30:00Z"}]}},)"
            R"({"id":"latest","type":"table","table":{"columns":["order","total"],"rows":[)"
            R"([{"type":"integer","value":"1001"},{"type":"real","value":"12.5"}]],"truncated":false}}]}})");
        Probe::set(session.model, false, std::nullopt, answer, std::nullopt);
        // A returned page is shown without a selected tab, so this test sets none.
        QVERIFY(slot.pageView());
        // The content holds one of several kinds of answer, and std::get throws unless it is a
        // page. Comparing whole nodes shows that the slot passes the tree on unchanged.
        QCOMPARE(slot.pageView()->node(), std::get<PluginPage>(answer.content));
        QCOMPARE(part<PluginComposedChart>(*slot.pageView(), QStringLiteral("sales"))->height(), 280);
        QVERIFY(!part<PluginComposedChart>(*slot.pageView(), QStringLiteral("sales"))->showsValues());
        QVERIFY(part<PluginCalendarView>(*slot.pageView(), QStringLiteral("days"))->height() >= 330);
        QCOMPARE(part<PluginInspectorResultView>(*slot.pageView(), QStringLiteral("latest"))->height(), 220);
        test::saveScreenshot(&slot, QStringLiteral("plugin-page-composed.png"));
        // Cancelling clears the page.
        Probe::set(session.model, false, std::nullopt, std::nullopt, std::nullopt);
        // The page view is gone, not just hidden, and the slot has its status line again.
        QVERIFY(!slot.pageView());
        QCOMPARE(slot.statusLine()->text(), QStringLiteral("Run to load results."));
    }
};

// A class with Q_OBJECT that is declared in a source file needs moc's output included after it, as
// below; without that its meta-object would be undefined at link time.
ORVIK_QTEST_MAIN(PluginPageViewTest)
#include "tst_pluginpageview.moc"
