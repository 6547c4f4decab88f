#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Support/SampleManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString contactsPlugin = QStringLiteral("com.example.contacts");

// The sample contacts plugin, registered by the real runner and enabled, over a database of
// contacts whose writes are on. The second contact has no score.
struct Contacts {
    SampleManager samples{QStringLiteral("contacts")};
    QString path = samples.folder().filePath(QStringLiteral("contacts.sqlite"));
    std::shared_ptr<PluginDatabase> database;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(samples.folder().filePath(QStringLiteral("snapshots")));

    explicit Contacts(const char* rows = "INSERT INTO contacts VALUES (1, 'Ann Archer', 4.5, 1),"
                                         " (2, 'Bo Berg', NULL, 0), (3, ' Cy Cole ', 12.25, 1);") {
        runSQL(path, "CREATE TABLE contacts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL,"
                     " active INTEGER NOT NULL);");
        runSQL(path, rows);
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    std::shared_ptr<PluginManager> manager() { return {std::shared_ptr<PluginManager>(), &samples.manager()}; }
    void open(PluginRecordFormModel& model) {
        model.close();
        model.setRequest(PluginRecordFormModel::Request{contactsPlugin, QStringLiteral("contacts"),
                                                        QStringLiteral("contact"), database});
        model.reload();
    }
};

QStringList pickerEntries(const QComboBox& picker) {
    QStringList entries;
    for (int index = 0; index < picker.count(); ++index)
        entries.append(picker.itemText(index));
    return entries;
}

PluginSQLValue cell(const char* type, const char* value) {
    return {QString::fromUtf8(type), value ? std::optional<QByteArray>(QByteArray(value)) : std::nullopt};
}

} // namespace

class PluginRecordFormViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The picker names a row by its key and the first 60 characters of its first field.
    void rowsAreLabelledByKeyAndFirstField() {
        const QString long70 = QString(70, u'x');
        const struct {
            QList<PluginSQLValue> row;
            QString label;
        } cases[] = {
            {{cell("integer", "7"), cell("text", "Ann")}, QStringLiteral("#7 · Ann")},
            {{cell("null", nullptr), cell("text", "Ann")}, QStringLiteral("#? · Ann")},
            {{cell("integer", "7"), cell("null", nullptr)}, QStringLiteral("#7 · NULL")},
            {{cell("integer", "7")}, QStringLiteral("#7 · NULL")},
            {{cell("integer", "7"), cell("real", "2.5")}, QStringLiteral("#7 · 2.5")},
            {{cell("integer", "7"), cell("text", long70.toUtf8().constData())}, QStringLiteral("#7 · ") + QString(60, u'x')},
        };
        for (const auto& test : cases)
            QCOMPARE(PluginRecordFormView::rowLabel(test.row), test.label);
    }

    // Through the sample plugin: before the load only the title, the note, "Loading…" and the
    // bottom row show; then the records, a NULL toggle for the nullable score only, and a review
    // of the chosen contact in a sheet over the form. "Done" empties the model.
    void editsARecordWithNullTogglesAndReviewsIt() {
        Contacts contacts;
        QVERIFY(contacts.samples.enable(contactsPlugin).value_or(InstalledPlugin{}).enabled);
        PluginRecordFormModel model(contacts.manager(), contacts.snapshots);
        PluginRecordFormView view(model);
        view.show();
        contacts.open(model);
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("Records"));
        QVERIFY(view.loadingRow()->isVisible());
        QVERIFY(!view.picker()->isVisible());
        QVERIFY(!view.reloadButton()->isEnabled());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));

        QCOMPARE(view.titleLabel()->text(), QStringLiteral("\u2068Contact\u2069"));
        QVERIFY(!view.loadingRow()->isVisible());
        QCOMPARE(pickerEntries(*view.picker()), (QStringList{QStringLiteral("New Record"), QStringLiteral("#1 · Ann Archer"),
                                                            QStringLiteral("#2 · Bo Berg"), QStringLiteral("#3 ·  Cy Cole ")}));
        QCOMPARE(view.picker()->currentIndex(), 0);
        QCOMPARE(view.countLabel()->text(), QStringLiteral("3 records loaded"));
        QCOMPARE(view.reviewButton()->text(), QStringLiteral("Review New Record…"));
        QVERIFY(!view.deleteButton()->isVisible());
        QVERIFY(view.nullToggle(QStringLiteral("score")));
        QVERIFY(!view.nullToggle(QStringLiteral("name")));
        QVERIFY(!view.nullToggle(QStringLiteral("active")));
        QCOMPARE(view.nullToggle(QStringLiteral("score"))->text(), QStringLiteral("\u2068Score\u2069: NULL"));

        // Choosing the contact without a score marks the score NULL and disables its editor.
        view.picker()->setCurrentIndex(2);
        Q_EMIT view.picker()->activated(2);
        QCOMPARE(model.selected(), 1);
        QVERIFY(view.nullToggle(QStringLiteral("score"))->isChecked());
        QVERIFY(!view.fieldEditors().at(1)->isEnabled());
        QVERIFY(view.fieldEditors().at(0)->isEnabled());
        QCOMPARE(view.reviewButton()->text(), QStringLiteral("Review Changes…"));
        QVERIFY(view.deleteButton()->isVisible());

        // Typing into the name edits the model's values; the toggle gives the score back.
        auto* name = view.fieldEditors().at(0)->findChild<QLineEdit*>();
        QVERIFY(name);
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Bo Bergman"));
        QCOMPARE(model.values().value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("Bo Bergman")));
        view.nullToggle(QStringLiteral("score"))->click();
        QVERIFY(!model.nulls().contains(QStringLiteral("score")));
        QVERIFY(view.fieldEditors().at(1)->isEnabled());
        view.nullToggle(QStringLiteral("score"))->click();
        QVERIFY(model.nulls().contains(QStringLiteral("score")));
        saveScreenshot(&view, QStringLiteral("record-form.png"));

        view.reviewButton()->click();
        QVERIFY(view.loadingRow()->isVisible());
        QVERIFY(!view.reviewButton()->isEnabled());
        QTRY_VERIFY(view.reviewSheet() && view.reviewSheet()->isVisible());
        QCOMPARE(model.review().plan()->result.title, QStringLiteral("Review update: contacts"));
        saveScreenshot(view.reviewSheet(), QStringLiteral("record-form-review.png"), true);

        // However the review sheet goes, the model hears of it: nothing was saved, so no reload.
        view.reviewSheet()->reject();
        QTRY_VERIFY(!view.reviewSheet());
        QVERIFY(!model.reviewShown());
        QVERIFY(!model.review().plan());
        QVERIFY(!model.busy());
        QCOMPARE(model.selected(), 1);

        // The other two buttons ask for a deletion of the chosen contact and an insertion of a new one.
        const struct {
            int entry;
            QPushButton* button;
            QString title;
        } reviews[] = {
            {2, view.deleteButton(), QStringLiteral("Review delete: contacts")},
            {0, view.reviewButton(), QStringLiteral("Review insert: contacts")},
        };
        for (const auto& review : reviews) {
            view.picker()->setCurrentIndex(review.entry);
            Q_EMIT view.picker()->activated(review.entry);
            review.button->click();
            QTRY_VERIFY(view.reviewSheet() && view.reviewSheet()->isVisible());
            QCOMPARE(model.review().plan()->result.title, review.title);
            view.reviewSheet()->reject();
            QTRY_VERIFY(!view.reviewSheet());
        }

        view.doneButton()->click();
        QVERIFY(!model.records());
        QVERIFY(!model.request());
        QVERIFY(!view.isVisible());
    }

    // A saved change: the review sheet confirms, saves behind a recovery snapshot and shows what
    // was saved; its "Done" closes it, and the rows load again with a new record chosen.
    void aSavedChangeReloadsTheRowsWhenTheReviewCloses() {
        Contacts contacts;
        QVERIFY(contacts.samples.enable(contactsPlugin).value_or(InstalledPlugin{}).enabled);
        PluginRecordFormModel model(contacts.manager(), contacts.snapshots);
        // The form stands in an unlocked window.
        model.review().setWritable(true);
        PluginRecordFormView view(model);
        view.show();
        contacts.open(model);
        QTRY_VERIFY(!model.busy());
        view.picker()->setCurrentIndex(3);
        Q_EMIT view.picker()->activated(3);
        auto* name = view.fieldEditors().at(0)->findChild<QLineEdit*>();
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Cy Cole"));
        view.reviewButton()->click();
        QTRY_VERIFY(view.reviewSheet() && view.reviewSheet()->isVisible());

        view.reviewSheet()->saveButton()->click();
        QMessageBox* question = view.reviewSheet()->confirmation();
        QVERIFY(question);
        for (QAbstractButton* button : question->buttons()) {
            if (button->text() == QStringLiteral("Create Snapshot and Save"))
                button->click();
        }
        QTRY_COMPARE(model.review().state(), PluginJobState::succeeded);
        QCOMPARE(valueOf(contacts.path, "SELECT name FROM contacts WHERE id = 3"), QStringLiteral("Cy Cole"));
        QVERIFY(view.reviewSheet());

        view.reviewSheet()->doneButton()->click();
        QTRY_VERIFY(!view.reviewSheet());
        QTRY_VERIFY(!model.busy());
        QCOMPARE(model.selected(), -1);
        QCOMPARE(view.picker()->currentIndex(), 0);
        QCOMPARE(view.picker()->itemText(3), QStringLiteral("#3 · Cy Cole"));
    }

    // More than 50 rows: 50 are listed and the count line says where the others are.
    void moreThanFiftyRowsSendTheUserToTheRawDatabase() {
        Contacts contacts("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51)"
                          " INSERT INTO contacts SELECT i, 'Contact ' || i, NULL, 1 FROM n;");
        QVERIFY(contacts.samples.enable(contactsPlugin).value_or(InstalledPlugin{}).enabled);
        PluginRecordFormModel model(contacts.manager(), contacts.snapshots);
        PluginRecordFormView view(model);
        view.show();
        contacts.open(model);
        QTRY_VERIFY(!model.busy());
        QCOMPARE(view.picker()->count(), 51);
        QCOMPARE(view.countLabel()->text(), QStringLiteral("First 50 records shown. Use Raw Database for other rows."));
    }
};

ORVIK_QTEST_MAIN(PluginRecordFormViewTest)
#include "tst_pluginrecordformview.moc"
