/*
 * Drives a PluginFieldsView through its real widgets and checks both what it shows and what it
 * writes back. Owner plays the model: it keeps one map of values and one of drafts, both keyed by
 * field id, and hands the view a getter and a setter for each. A test seeds the maps, creates the
 * view, calls setFields(), finds an editor by its field id, then types or clicks and looks at the
 * maps again. Seeds go in before setFields(), or are followed by refresh(), because nothing tells
 * the view that a test changed a map directly.
 */
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Common/PluginInspectorDateField.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <optional>

using namespace orvik;
using namespace orvik::test;

namespace {

using Option = PluginInspectorField::Option;

// Sets only what the tests vary, so the remaining members, such as `integer`, keep their defaults
// until a test assigns them. Without `options` the field carries no option list at all, which is
// not the same as an empty one.
PluginInspectorField field(const QString& id, const QString& type, const QString& label,
                           PluginInspectorValue initial = PluginInspectorValue::text({}),
                           std::optional<QList<Option>> options = std::nullopt) {
    PluginInspectorField result;
    result.id = id;
    result.type = type;
    result.label = label;
    result.initialValue = std::move(initial);
    result.options = std::move(options);
    return result;
}

// The order matters: key presses in the combo box and the stored order of selections are both
// checked against a, b, c. The last label holds markup and an ampersand to show that neither is
// interpreted.
const QList<Option> priorities{{QStringLiteral("a"), QStringLiteral("Low")},
                               {QStringLiteral("b"), QStringLiteral("High")},
                               {QStringLiteral("c"), QStringLiteral("<b>Urgent</b> & now")}};

// The maps a model would keep; it takes every edit unless told to refuse them.
struct Owner {
    PluginInspectorValues values;
    QMap<QString, QString> drafts;
    bool refuse = false;
    // Counts attempts through both setters, refused ones included, so a test can tell "nothing was
    // written" from "the write was not taken".
    int writes = 0;

    // The four lambdas hold this Owner by pointer, so it has to be alive whenever the view reads
    // or writes. The tests declare the Owner before the view's unique_ptr, which destroys the view
    // first. The getters return copies, so an edit takes effect only when its setter assigns the
    // whole map back.
    PluginFieldsView* view(QWidget* parent = nullptr) {
        return new PluginFieldsView({[this] { return values; },
                                     [this](const PluginInspectorValues& edited) {
                                         ++writes;
                                         if (!refuse)
                                             values = edited;
                                     }},
                                    {[this] { return drafts; },
                                     [this](const QMap<QString, QString>& edited) {
                                         ++writes;
                                         if (!refuse)
                                             drafts = edited;
                                     }},
                                    parent);
    }
};

// Relies on the view giving each editor its field id as object name. The result is null when the
// child of that name is of another type, and theTextBindingReadsAndReplaces uses this to find out
// which editor it got.
template <typename Editor>
Editor* editor(PluginFieldsView& view, const QString& id) {
    return view.findChild<Editor*>(id);
}

// The toggle of option `label` (as a button shows it, "&" doubled) of field `id`, which shows it isolated.
QCheckBox* option(PluginFieldsView& view, const QString& id, const QString& label) {
    // The toggles sit under a container widget that carries the field id. That container is used
    // unchecked, so the field must already have been given to the view.
    for (QCheckBox* box : view.findChild<QWidget*>(id)->findChildren<QCheckBox*>())
        if (box->text() == isolatedPluginText(label))
            return box;
    // Callers use the result unchecked, so a label must match exactly: "<b>Urgent</b> & now" has
    // to be asked for as "<b>Urgent</b> && now".
    return nullptr;
}

} // namespace

// QTest::addColumn and QFETCH need both types known to the meta-type system. The declarations must
// stand outside any namespace and before the test class that uses them.
Q_DECLARE_METATYPE(std::optional<orvik::PluginInspectorValue>)
Q_DECLARE_METATYPE(orvik::PluginInspectorValue)

class PluginFieldsViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each type gets its editor, in declared order, showing the seeded values and plugin text as
    // plain text.
    void editorsFollowTheFieldTypes() {
        Owner owner;
        // `count`, `ratio` and `scale` cover the three states of `integer`: true, false and never
        // assigned. The last two must give the same help text.
        PluginInspectorField count = field(QStringLiteral("count"), QStringLiteral("number"), QStringLiteral("Count"));
        count.integer = true;
        PluginInspectorField ratio = field(QStringLiteral("ratio"), QStringLiteral("number"), QStringLiteral("Ratio"));
        ratio.integer = false;
        // Includes the bare cases too: a select and a multiSelect without options, and a type the
        // view does not know. "done" has a true initial value but no stored one.
        const QList<PluginInspectorField> fields{
            field(QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("<i>Name</i>"),
                  PluginInspectorValue::text(QStringLiteral("initial"))),
            count,
            ratio,
            field(QStringLiteral("scale"), QStringLiteral("number"), QStringLiteral("Scale")),
            field(QStringLiteral("day"), QStringLiteral("date"), QStringLiteral("Day")),
            field(QStringLiteral("kind"), QStringLiteral("select"), QStringLiteral("Kind"),
                  PluginInspectorValue::text(QStringLiteral("b")), priorities),
            field(QStringLiteral("empty"), QStringLiteral("select"), QStringLiteral("Empty")),
            field(QStringLiteral("priority"), QStringLiteral("multiSelect"), QStringLiteral("Priority"),
                  PluginInspectorValue::selections({}), priorities),
            field(QStringLiteral("none"), QStringLiteral("multiSelect"), QStringLiteral("None")),
            field(QStringLiteral("done"), QStringLiteral("checkbox"), QStringLiteral("Done && dusted"),
                  PluginInspectorValue::boolean(true)),
            field(QStringLiteral("odd"), QStringLiteral("colour"), QStringLiteral("Odd")),
        };
        // Only these three ids have an entry, so the other fields must fall back on their initial
        // value or show nothing. "count" gets a draft but no value.
        owner.values.insert(QStringLiteral("day"), PluginInspectorValue::text(QStringLiteral("2026-12-18")));
        owner.values.insert(QStringLiteral("priority"),
                            PluginInspectorValue::selections({QStringLiteral("a"), QStringLiteral("c")}));
        owner.drafts.insert(QStringLiteral("count"), QStringLiteral("5.0"));
        std::unique_ptr<PluginFieldsView> view(owner.view());
        view->setFields(fields);

        QCOMPARE(editor<QLineEdit>(*view, QStringLiteral("name"))->text(), QStringLiteral("initial"));
        // The draft appears as it was typed. Parsing and printing it again could turn "5.0" into
        // "5".
        QCOMPARE(editor<QLineEdit>(*view, QStringLiteral("count"))->text(), QStringLiteral("5.0"));
        QCOMPARE(editor<PluginInspectorDateField>(*view, QStringLiteral("day"))->date(), QDate(2026, 12, 18));
        // An unknown type falls back to a plain line edit, so the field can still be filled in.
        QVERIFY(editor<QLineEdit>(*view, QStringLiteral("odd")));
        struct Help {
            const char* id;
            const char* tip;
        };
        for (const Help& help : {Help{"count", "Enter a whole number."},
                                 Help{"ratio", "Enter a number using a decimal point."},
                                 Help{"scale", "Enter a number using a decimal point."}})
            QCOMPARE(editor<QLineEdit>(*view, QString::fromUtf8(help.id))->toolTip(), QString::fromUtf8(help.tip));

        auto* kind = editor<QComboBox>(*view, QStringLiteral("kind"));
        QCOMPARE(kind->count(), 3);
        // Nothing is stored for "kind", so its initial "b" is looked up among the options and the
        // label "High" is shown.
        QCOMPARE(kind->currentText(), isolatedPluginText(QStringLiteral("High")));
        // Without options there is still a combo box, only with no entries; a missing editor would
        // make this line dereference null.
        QCOMPARE(editor<QComboBox>(*view, QStringLiteral("empty"))->count(), 0);

        QVERIFY(option(*view, QStringLiteral("priority"), QStringLiteral("Low"))->isChecked());
        QVERIFY(!option(*view, QStringLiteral("priority"), QStringLiteral("High"))->isChecked());
        // The accessible name joins field and option label, since "High" alone would not say which
        // field it belongs to. It has neither the isolation nor the doubled ampersands of the
        // visible text.
        QCOMPARE(option(*view, QStringLiteral("priority"), QStringLiteral("High"))->accessibleName(),
                 QStringLiteral("Priority: High"));
        // An ampersand of the plugin's stays an ampersand, and markup stays text.
        QVERIFY(option(*view, QStringLiteral("priority"), QStringLiteral("<b>Urgent</b> && now"))->isChecked());
        // The container must exist even with nothing to toggle, because its children are asked for
        // without a null check.
        QVERIFY(view->findChild<QWidget*>(QStringLiteral("none"))->findChildren<QCheckBox*>().isEmpty());
        const QList<QLabel*> labels = view->findChildren<QLabel*>();
        // The label is found by its text. Both sides go through isolatedPluginText, so the test
        // does not depend on what that function adds.
        const auto named = std::find_if(labels.begin(), labels.end(),
                                        [](QLabel* label) { return label->text() == isolatedPluginText(u"<i>Name</i>"); });
        QVERIFY(named != labels.end());
        // A QLabel left on its default format would detect the tags and render them.
        QCOMPARE((*named)->textFormat(), Qt::PlainText);
        // A checkbox shows only a stored true, never its initial value.
        QVERIFY(!editor<QCheckBox>(*view, QStringLiteral("done"))->isChecked());
        // The label has two ampersands and each is doubled to four in total, because a button
        // takes a single "&" as a mnemonic marker. The user sees "Done && dusted".
        QCOMPARE(editor<QCheckBox>(*view, QStringLiteral("done"))->text(), isolatedPluginText(u"Done &&&& dusted"));
        // Filling the editors must not count as editing, or opening a form would already change
        // the stored values.
        QCOMPARE(owner.writes, 0);

        // Giving the same fields again keeps the editors, so what is being typed stays.
        QLineEdit* name = editor<QLineEdit>(*view, QStringLiteral("name"));
        name->setFocus();
        view->setFields(fields);
        QCOMPARE(editor<QLineEdit>(*view, QStringLiteral("name")), name);

        auto* window = new QWidget;
        window->setAttribute(Qt::WA_DeleteOnClose);
        // The window becomes the owner here, so the unique_ptr has to let go right after;
        // otherwise the view would be deleted twice. WA_DeleteOnClose then frees the window and
        // the view with it.
        view->setParent(window);
        view.release();
        window->resize(480, window->sizeHint().height());
        window->show();
        saveScreenshot(window, QStringLiteral("plugin-fields.png"), true);
        window->close();
    }

    // Typing and toggling write back through the bindings: numbers only into the drafts, texts
    // replacing a value of another kind, selections in option order.
    void editsWriteThroughTheBindings() {
        // Two entries are of the wrong kind on purpose: a number under the text field "name" and a
        // text under the multiSelect "priority".
        Owner owner;
        owner.values.insert(QStringLiteral("count"), PluginInspectorValue::number(3));
        owner.values.insert(QStringLiteral("name"), PluginInspectorValue::number(7));
        owner.values.insert(QStringLiteral("priority"), PluginInspectorValue::text(QStringLiteral("b")));
        std::unique_ptr<PluginFieldsView> view(owner.view());
        view->setFields({field(QStringLiteral("count"), QStringLiteral("number"), QStringLiteral("Count")),
                         field(QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("Name"),
                               PluginInspectorValue::number(1)),
                         field(QStringLiteral("kind"), QStringLiteral("select"), QStringLiteral("Kind"),
                               PluginInspectorValue::text({}), priorities),
                         field(QStringLiteral("priority"), QStringLiteral("multiSelect"), QStringLiteral("Priority"),
                               PluginInspectorValue::selections({}), priorities),
                         field(QStringLiteral("done"), QStringLiteral("checkbox"), QStringLiteral("Done"))});
        // A stored number in a text field, with a non-text initial value, shows nothing.
        QCOMPARE(editor<QLineEdit>(*view, QStringLiteral("name"))->text(), QString());

        // This input is not a number, yet it must reach the drafts unchanged, leading space
        // included. The draft equals just the typed text, so the stored 3 was not in the editor in
        // front of it.
        QTest::keyClicks(editor<QLineEdit>(*view, QStringLiteral("count")), QStringLiteral(" 12.5x"));
        QCOMPARE(owner.drafts.value(QStringLiteral("count")), QStringLiteral(" 12.5x"));
        QCOMPARE(owner.values.value(QStringLiteral("count")), PluginInspectorValue::number(3));

        QTest::keyClicks(editor<QLineEdit>(*view, QStringLiteral("name")), QStringLiteral("Ann"));
        QCOMPARE(owner.values.value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("Ann")));

        auto* kind = editor<QComboBox>(*view, QStringLiteral("kind"));
        // The empty initial text matches no option, so nothing is selected. From -1 the first Down
        // goes to index 0 ("a") and the second to index 1 ("b").
        QCOMPARE(kind->currentIndex(), -1);
        kind->setFocus();
        QTest::keyClick(kind, Qt::Key_Down);
        QTest::keyClick(kind, Qt::Key_Down);
        QCOMPARE(owner.values.value(QStringLiteral("kind")), PluginInspectorValue::text(QStringLiteral("b")));

        editor<QCheckBox>(*view, QStringLiteral("done"))->click();
        QCOMPARE(owner.values.value(QStringLiteral("done")), PluginInspectorValue::boolean(true));

        // A stored text is no selection: the first toggle starts from none. Then the list follows
        // the option order, a stray value goes at the next toggle, and the last uncheck leaves [].
        struct Step {
            const char* label;
            QStringList before; // empty: keep what the last step stored
            QStringList after;
        };
        // The stored text is "b" at first. Read as a selection, it would make the first toggle
        // uncheck High and leave []; the expected [b] shows it was ignored. Checking Low next
        // gives [a, b] rather than click order [b, a]. In the third step, unchecking High in [zz,
        // b, a] drops "b" along with "zz", which no option has, leaving [a].
        const Step steps[] = {
            {"High", {}, {QStringLiteral("b")}},
            {"Low", {}, {QStringLiteral("a"), QStringLiteral("b")}},
            {"High", {QStringLiteral("zz"), QStringLiteral("b"), QStringLiteral("a")}, {QStringLiteral("a")}},
            {"Low", {}, {}},
        };
        for (const Step& step : steps) {
            // The map is changed behind the view's back here, so refresh() has to make the toggles
            // read it again before the click.
            if (!step.before.isEmpty()) {
                owner.values.insert(QStringLiteral("priority"), PluginInspectorValue::selections(step.before));
                view->refresh();
            }
            option(*view, QStringLiteral("priority"), QString::fromUtf8(step.label))->click();
            QCOMPARE(owner.values.value(QStringLiteral("priority")), PluginInspectorValue::selections(step.after));
        }
    }

    // The text binding of text, select, date and unknown fields: what each shows, and that an
    // edit stores a text value whatever case the entry held before.
    void theTextBindingReadsAndReplaces_data() {
        QTest::addColumn<QString>("type");
        // An empty optional means the map has no entry for the field, which differs from an entry
        // holding an empty text.
        QTest::addColumn<std::optional<PluginInspectorValue>>("stored");
        QTest::addColumn<PluginInspectorValue>("initial");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("written");
        using V = PluginInspectorValue;
        // The rows follow one rule: a stored text wins, otherwise a text initial value is shown,
        // otherwise nothing. A stored 4 with initial "i" shows "i", and typing Z stores "iZ"; with
        // initial 2 it starts empty and stores "Z".
        const std::optional<V> none;
        // Must equal the date the test sets in the date field, 2024-03-01.
        const QString day = QStringLiteral("2024-03-01");
        QTest::newRow("text: stored text") << "text" << std::optional(V::text("x")) << V::text("i") << "x" << "xZ";
        QTest::newRow("text: stored number, text initial")
            << "text" << std::optional(V::number(4)) << V::text("i") << "i" << "iZ";
        QTest::newRow("text: missing, text initial") << "text" << none << V::text("i") << "i" << "iZ";
        QTest::newRow("text: missing, number initial") << "text" << none << V::number(2) << "" << "Z";
        QTest::newRow("unknown type: stored selections")
            << "colour" << std::optional(V::selections({"a"})) << V::boolean(true) << "" << "Z";
        // The select rows show an option id, not its label, and expect "a" because the test
        // presses Home. None may start on "a", since Home would then change nothing and write
        // nothing.
        QTest::newRow("select: missing, text initial") << "select" << none << V::text("c") << "c" << "a";
        QTest::newRow("select: missing, number initial") << "select" << none << V::number(1) << "" << "a";
        QTest::newRow("select: stored boolean") << "select" << std::optional(V::boolean(true)) << V::text("b")
                                                << "b" << "a";
        QTest::newRow("date: stored text") << "date" << std::optional(V::text("2026-12-18")) << V::text({})
                                           << "2026-12-18" << day;
        QTest::newRow("date: stored number, text initial")
            << "date" << std::optional(V::number(3)) << V::text("2025-01-31") << "2025-01-31" << day;
        // A text that is no date is shown as it is held and never rewritten until a day is picked.
        QTest::newRow("date: stored non-date") << "date" << std::optional(V::text("soon")) << V::text("2025-01-31")
                                               << "soon" << day;
    }

    void theTextBindingReadsAndReplaces() {
        QFETCH(QString, type);
        QFETCH(std::optional<PluginInspectorValue>, stored);
        QFETCH(PluginInspectorValue, initial);
        QFETCH(QString, shown);
        QFETCH(QString, written);
        const QString id = QStringLiteral("f");
        Owner owner;
        if (stored)
            owner.values.insert(id, *stored);
        std::unique_ptr<PluginFieldsView> view(owner.view());
        // Every type gets the same options; of the types in the table, only select has a use for
        // them.
        view->setFields({field(id, type, QStringLiteral("Field"), initial, priorities)});
        // Checks the static reader apart from the widgets, so a mismatch below points at the
        // editor and not at the rule for choosing the text.
        QCOMPARE(PluginFieldsView::textOf(owner.values, view->fields().front()), shown);
        QCOMPARE(owner.writes, 0);

        if (auto* box = editor<QComboBox>(*view, id)) {
            // An empty `shown` is no option's id, so findData gives -1, which is also the index of
            // a box with no selection. For "c" both sides are 2.
            QCOMPARE(box->currentIndex(), box->findData(shown));
            box->setFocus();
            QTest::keyClick(box, Qt::Key_Home);
        } else if (auto* date = editor<PluginInspectorDateField>(*view, id)) {
            // Compares the held text rather than the date, because "soon" has no date to compare.
            QCOMPARE(date->value(), shown);
            date->setDate(QDate(2024, 3, 1));
        } else {
            auto* edit = editor<QLineEdit>(*view, id);
            QVERIFY(edit);
            QCOMPARE(edit->text(), shown);
            edit->setFocus();
            // Moves the cursor to the end without selecting, so Z is appended; with the text
            // selected it would replace "x" instead of giving "xZ".
            edit->end(false);
            QTest::keyClicks(edit, QStringLiteral("Z"));
        }
        QCOMPARE(owner.values.value(id), PluginInspectorValue::text(written));
        // Drafts belong to number fields, so an edit of any type in this table must leave them
        // empty.
        QCOMPARE(owner.drafts, (QMap<QString, QString>{}));
    }

    // An edit the owner does not take (it is busy) leaves the editors showing what it keeps.
    void aRefusedEditShowsTheKeptValue() {
        Owner owner;
        owner.values.insert(QStringLiteral("done"), PluginInspectorValue::boolean(false));
        owner.values.insert(QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("kept")));
        // The seeds above go straight into the map, so only edits coming from the view are
        // refused.
        owner.refuse = true;
        std::unique_ptr<PluginFieldsView> view(owner.view());
        view->setFields({field(QStringLiteral("done"), QStringLiteral("checkbox"), QStringLiteral("Done")),
                         field(QStringLiteral("name"), QStringLiteral("text"), QStringLiteral("Name"))});
        editor<QCheckBox>(*view, QStringLiteral("done"))->click();
        QTest::keyClicks(editor<QLineEdit>(*view, QStringLiteral("name")), QStringLiteral("x"));
        // One click and one key press make two attempts. Exactly two also shows that putting the
        // kept values back in the editors is not taken for another edit.
        QCOMPARE(owner.writes, 2);
        // Qt has already toggled the box by the time the write is refused, so the view must read
        // the kept value again and set the box back.
        QVERIFY(!editor<QCheckBox>(*view, QStringLiteral("done"))->isChecked());
        QCOMPARE(editor<QLineEdit>(*view, QStringLiteral("name"))->text(), QStringLiteral("kept"));
    }
};

ORVIK_QTEST_MAIN(PluginFieldsViewTest)
#include "tst_pluginfieldsview.moc"
