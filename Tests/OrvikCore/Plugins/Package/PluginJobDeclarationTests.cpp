/*
 * Tests the rules for job declarations, the values given to a job, job results, job plans and
 * record forms. The boundary tests are tables: a loop builds a valid object, lets one row change
 * it, runs `validate` through `refusalOutcome` and compares the sentence that comes back with the
 * row's. Because the sentence is compared, a row also shows which rule refused when several could.
 * Reading is tested apart from validating: text that cannot be read ends in `JsonError`, and text
 * that can is compared byte for byte after writing.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"
#include "OrvikCore/Plugins/Support/Refusals.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace orvik {
namespace {

const QString accepted = QStringLiteral("accepted");
const QString jobRefusal = QStringLiteral("Invalid job registrations or missing read permission.");
const QString modeRefusal = QStringLiteral("Write jobs require database.write permission and snapshotBeforeRun:true.");
const QString resultRefusal = QStringLiteral("Invalid or oversized job result.");
const QString formRefusal = QStringLiteral("Invalid record form.");

using test::refusalOutcome;

// The id and title follow from `n`, so different numbers never clash, while using a number twice
// gives the repeated id that one row needs.
PluginJob readJob(int n) {
    return {QStringLiteral("job-%1").arg(n), QStringLiteral("Job %1").arg(n), QStringLiteral("read"), false, std::nullopt};
}

// `id` is passed on unchecked so that rows can build fields with bad or repeated ids. The fixed
// label is what the wrong-type sentence quotes later.
PluginInspectorField textField(const QString& id) {
    return {id, QStringLiteral("text"), QStringLiteral("Label"), PluginInspectorValue::text({}), {}, {}, {}, {}, {}, {}};
}

TEST(PluginJobDeclarationTest, AJobKeepsItsJsonFormAndReadsItsFields) {
    // The order of the members matters, because this text is compared byte for byte with what
    // `toJson` writes.
    const QByteArray text = R"({"id":"tidy","title":"Tidy","mode":"write","snapshotBeforeRun":true,)"
                            R"("fields":[{"id":"limit","type":"number","label":"Limit","initialValue":1.5}]})";
    const PluginJob job = PluginJob::fromJson(text);
    EXPECT_EQ(job.mode, u"write");
    EXPECT_TRUE(job.snapshotBeforeRun);
    ASSERT_TRUE(job.fields);
    EXPECT_EQ(job.toJson().toStdString(), text.toStdString());
    EXPECT_EQ(PluginJob::fromJson(readJob(1).toJson()), readJob(1));
    // `snapshotBeforeRun` has to be present even for a read job, where true would be refused
    // anyway.
    EXPECT_THROW(PluginJob::fromJson(QByteArrayView(R"({"id":"a","title":"A","mode":"read"})")), JsonError);
    // A field its own reader refuses ends the reading of the job.
    EXPECT_THROW(PluginJob::fromJson(QByteArrayView(R"({"id":"a","title":"A","mode":"read","snapshotBeforeRun":false,)"
                                                    R"("fields":[{"id":"q","type":"text"}]})")),
                 JsonError);
    // The installed id puts the plugin's identifier in front of the job's, so two plugins can both
    // declare `tidy`.
    EXPECT_EQ((InstalledJob{QStringLiteral("com.example.p"), QStringLiteral("P"), job}).id(), u"com.example.p/tidy");
}

TEST(PluginJobDeclarationTest, JobListBoundaries) {
    struct Case {
        const char* what;
        std::function<void(QList<PluginJob>&, QStringList&)> change;
        QString expected;
    };
    // Each row starts from `job-0` with `database.read`. The loop for eight therefore appends only
    // `job-1` to `job-7`, and the one for nine goes on to `job-8` and passes the limit. An empty
    // list needs no permission, and `database.events` alone is enough for a read job, but
    // `database.write` alone is not.
    const std::vector<Case> cases{
        {"one read job", [](auto&, auto&) {}, accepted},
        {"eight", [](auto& jobs, auto&) { for (int n = 1; n < 8; ++n) jobs.append(readJob(n)); }, accepted},
        {"nine", [](auto& jobs, auto&) { for (int n = 1; n < 9; ++n) jobs.append(readJob(n)); }, jobRefusal},
        {"none without permissions", [](auto& jobs, auto& permissions) { jobs.clear(); permissions.clear(); }, accepted},
        {"events only", [](auto&, auto& permissions) { permissions = {u"database.events"_qs}; }, accepted},
        {"no read permission", [](auto&, auto& permissions) { permissions = {u"database.write"_qs}; }, jobRefusal},
        {"repeated id", [](auto& jobs, auto&) { jobs.append(readJob(0)); }, jobRefusal},
        {"id with an underscore", [](auto& jobs, auto&) { jobs[0].id = u"tidy_up"_qs; }, jobRefusal},
        {"title of spaces", [](auto& jobs, auto&) { jobs[0].title = u"   "_qs; }, jobRefusal},
        {"read job asking for a snapshot", [](auto& jobs, auto&) { jobs[0].snapshotBeforeRun = true; }, modeRefusal},
        {"write job with a snapshot",
         [](auto& jobs, auto& permissions) {
             jobs[0].mode = u"write"_qs;
             jobs[0].snapshotBeforeRun = true;
             permissions.append(u"database.write"_qs);
         },
         accepted},
        {"write job without a snapshot",
         [](auto& jobs, auto& permissions) {
             // The snapshot flag keeps the false that `readJob` set, so this row has the
             // permission but not the snapshot.
             jobs[0].mode = u"write"_qs;
             permissions.append(u"database.write"_qs);
         },
         modeRefusal},
        {"write job without the permission",
         [](auto& jobs, auto&) {
             // The permissions still hold just `database.read`, so a snapshot does not make up for
             // the missing one.
             jobs[0].mode = u"write"_qs;
             jobs[0].snapshotBeforeRun = true;
         },
         modeRefusal},
        {"other mode", [](auto& jobs, auto&) { jobs[0].mode = u"Read"_qs; }, modeRefusal},
        {"a field", [](auto& jobs, auto&) { jobs[0].fields = {textField(u"q"_qs)}; }, accepted},
        {"two fields of one id", [](auto& jobs, auto&) { jobs[0].fields = {textField(u"q"_qs), textField(u"q"_qs)}; },
         u"Fields exceed count, uniqueness or byte limits."_qs},
        // The modes of every job come before any job's fields.
        {"bad fields before a bad mode",
         [](auto& jobs, auto&) {
             // The bad fields sit in the first job and the bad mode in the second. A single loop
             // that finished one job before the next would report the fields here.
             jobs[0].fields = {textField(u"q"_qs), textField(u"q"_qs)};
             jobs.append(readJob(1));
             jobs[1].mode = u"Read"_qs;
         },
         modeRefusal},
    };
    for (const Case& c : cases) {
        QList<PluginJob> jobs{readJob(0)};
        QStringList permissions{QStringLiteral("database.read")};
        c.change(jobs, permissions);
        EXPECT_EQ(refusalOutcome([&] { PluginJob::validate(jobs, permissions); }), c.expected) << c.what;
    }
}

TEST(PluginJobDeclarationTest, ValuesAreCheckedAgainstTheJobsFields) {
    PluginJob job = readJob(0);
    // The same map is unexpected while the job has no fields and complete once it has a field `q`.
    const PluginInspectorValues one{{QStringLiteral("q"), PluginInspectorValue::text(QStringLiteral("x"))}};
    EXPECT_EQ(refusalOutcome([&] { job.validate(PluginInspectorValues()); }), accepted);
    EXPECT_EQ(refusalOutcome([&] { job.validate(one); }), u"Inspector fields are missing or unexpected."_qs)
        << "a job without fields accepts only no values";
    job.fields = {textField(u"q"_qs)};
    EXPECT_EQ(refusalOutcome([&] { job.validate(one); }), accepted);
    EXPECT_EQ(refusalOutcome([&] { job.validate(PluginInspectorValues()); }), u"Inspector fields are missing or unexpected."_qs);
    // The key is right and only the kind of value is wrong. The sentence names the field by its
    // label, not its id, and wraps it in the Unicode isolates U+2068 and U+2069, which keep a
    // right-to-left label from reordering the text around it.
    EXPECT_EQ(refusalOutcome([&] { job.validate({{QStringLiteral("q"), PluginInspectorValue::number(1)}}); }),
              u"Invalid value type for \"\u2068Label\u2069\"."_qs);
}

TEST(PluginJobDeclarationTest, ResultBoundaries) {
    // Eight pairs "k0".."k7" whose values make the metadata's JSON 65 + the values' bytes long.
    const auto eightPairs = [](qsizetype lastValue) {
        // A pair costs 7 bytes besides its value, as in `"k0":""`, so eight cost 56, and 7 commas
        // and 2 braces make 65. Seven values of 503 give 3,521, and a last one of 510 brings the
        // total to 4,096. With 511 it is 4,097, yet 511 is within the 512 bytes allowed for one
        // value, so only the total can refuse.
        QMap<QString, QString> metadata;
        for (int n = 0; n < 8; ++n)
            metadata.insert(QStringLiteral("k%1").arg(n), QString(n == 7 ? lastValue : 503, u'v'));
        return metadata;
    };
    struct Case {
        const char* what;
        std::function<void(PluginJobResult&)> change;
        QString expected;
    };
    // Title sizes are UTF-8 bytes, not characters: 320 times `é` is 640 bytes, and one `x` more
    // makes 641. The pair-count rows use distinct two-digit keys from "10" upwards, because equal
    // keys would merge in the map. All refusals share one sentence, so a row must break a single
    // rule to prove anything.
    const std::vector<Case> cases{
        {"plain", [](auto&) {}, accepted},
        {"title of spaces", [](auto& r) { r.title = u" \n "_qs; }, resultRefusal},
        {"640-byte title", [](auto& r) { r.title = QString(320, QChar(0xe9)); }, accepted},
        {"641-byte title", [](auto& r) { r.title = QString(320, QChar(0xe9)) + u'x'; }, resultRefusal},
        {"65,536-byte text", [](auto& r) { r.text = QString(65536, u't'); }, accepted},
        {"65,537-byte text", [](auto& r) { r.text = QString(65537, u't'); }, resultRefusal},
        {"16 pairs", [](auto& r) { for (int n = 0; n < 16; ++n) r.metadata.insert(QString::number(n + 10), u"v"_qs); }, accepted},
        {"17 pairs", [](auto& r) { for (int n = 0; n < 17; ++n) r.metadata.insert(QString::number(n + 10), u"v"_qs); }, resultRefusal},
        {"empty key", [](auto& r) { r.metadata.insert(QString(), u"v"_qs); }, resultRefusal},
        {"80-byte key", [](auto& r) { r.metadata.insert(QString(80, u'k'), u"v"_qs); }, accepted},
        {"81-byte key", [](auto& r) { r.metadata.insert(QString(81, u'k'), u"v"_qs); }, resultRefusal},
        {"512-byte value", [](auto& r) { r.metadata.insert(u"k"_qs, QString(512, u'v')); }, accepted},
        {"513-byte value", [](auto& r) { r.metadata.insert(u"k"_qs, QString(513, u'v')); }, resultRefusal},
        {"4,096 bytes of metadata", [&](auto& r) { r.metadata = eightPairs(510); }, accepted},
        {"4,097 bytes of metadata", [&](auto& r) { r.metadata = eightPairs(511); }, resultRefusal},
    };
    for (const Case& c : cases) {
        PluginJobResult result{QStringLiteral("Done"), QStringLiteral("All rows checked."), {}};
        c.change(result);
        EXPECT_EQ(refusalOutcome([&] { result.validate(); }), c.expected) << c.what;
    }
}

TEST(PluginJobDeclarationTest, APlanCountsItsChanges) {
    PluginJobPlan plan;
    EXPECT_FALSE(plan.hasChanges());
    EXPECT_EQ(plan.expectedChanges(), 0);
    EXPECT_EQ(plan.bulkReview(), nullptr);
    // The expected count is a sum over the statements, here 2 + 0 = 2.
    plan.statements = {PluginMutation{QStringLiteral("DELETE FROM a"), {}, 2}, PluginMutation{QStringLiteral("DELETE FROM b"), {}, 0}};
    EXPECT_TRUE(plan.hasChanges());
    EXPECT_EQ(plan.expectedChanges(), 2);
    plan.statements = {PluginMutation{QStringLiteral("DELETE FROM a"), {}, 0}};
    EXPECT_TRUE(plan.hasChanges()) << "a statement that expects no change is still a change to review";

    PluginJobPlan replacement;
    // `bulk` is optional and needs a draft before its review can be filled in. The expected count
    // is then removed plus inserted rows, 3 + 5 = 8.
    replacement.bulk = PluginBulkDraft();
    replacement.bulk->review.removedRows = 3;
    replacement.bulk->review.insertedRows = 5;
    EXPECT_TRUE(replacement.hasChanges());
    EXPECT_EQ(replacement.expectedChanges(), 8);
    ASSERT_NE(replacement.bulkReview(), nullptr);
    EXPECT_EQ(replacement.bulkReview()->removedRows, 3);
    // The draft is still there with both counts at zero, so `hasChanges` must not be derived from
    // `expectedChanges`.
    replacement.bulk->review.removedRows = 0;
    replacement.bulk->review.insertedRows = 0;
    EXPECT_TRUE(replacement.hasChanges()) << "emptying a table by replacement";
}

TEST(PluginJobDeclarationTest, InvalidatingOneCopyOfAPlanEndsThemAll) {
    PluginJobPlan plan;
    plan.id = QUuid::createUuid();
    // The copy is taken before `invalidate`, so it can notice the end only if both plans point to
    // one lifetime object instead of each having a flag.
    const PluginJobPlan copy = plan;
    EXPECT_TRUE(copy.lifetime->isActive());
    plan.invalidate();
    EXPECT_FALSE(copy.lifetime->isActive());
    EXPECT_TRUE(PluginJobPlan().lifetime->isActive()) << "a new plan has a lifetime of its own";
}

TEST(PluginRecordFormTest, ValidationBoundaries) {
    const auto field = textField;
    struct Case {
        const char* what;
        std::function<void(PluginRecordForm&)> change;
        QString expected;
    };
    // SQLite keeps names beginning with `sqlite_` for itself, so the prefix is refused in any
    // letter case. Comparing a field's id with the key is exact instead, and `ID` and `id` may
    // stand together. The starting form's JSON is 128 bytes with an empty label, so a label of
    // 16,384 - 128 characters lands exactly on the limit.
    const std::vector<Case> cases{
        {"plain", [](auto&) {}, accepted},
        {"80-character id", [](auto& f) { f.id = QString(80, u'a'); }, accepted},
        {"81-character id", [](auto& f) { f.id = QString(81, u'a'); }, formRefusal},
        {"id with a capital", [](auto& f) { f.id = u"Contacts"_qs; }, formRefusal},
        {"empty title", [](auto& f) { f.title.clear(); }, formRefusal},
        {"160-byte title", [](auto& f) { f.title = QString(80, QChar(0xe9)); }, accepted},
        {"161-byte title", [](auto& f) { f.title = QString(80, QChar(0xe9)) + u'x'; }, formRefusal},
        {"64-character table", [](auto& f) { f.table = u"T"_qs + QString(63, u'_'); }, accepted},
        {"65-character table", [](auto& f) { f.table = u"T"_qs + QString(64, u'_'); }, formRefusal},
        {"table beginning with sqlite_", [](auto& f) { f.table = u"SQLite_stat1"_qs; }, formRefusal},
        {"table beginning with SQLITE_", [](auto& f) { f.table = u"SQLITE_x"_qs; }, formRefusal},
        {"key beginning with sqlite_", [](auto& f) { f.key = u"sqlite_id"_qs; }, formRefusal},
        {"table with a line break", [](auto& f) { f.table = u"people\n"_qs; }, formRefusal},
        {"key beginning with a digit", [](auto& f) { f.key = u"1id"_qs; }, formRefusal},
        {"no fields", [](auto& f) { f.fields = {}; }, formRefusal},
        {"field named like the key", [&](auto& f) { f.fields.append(field(u"id"_qs)); }, formRefusal},
        {"field named like the key in another case", [&](auto& f) { f.key = u"ID"_qs; f.fields.append(field(u"id"_qs)); }, accepted},
        {"field with a hyphen", [&](auto& f) { f.fields.append(field(u"first-name"_qs)); }, formRefusal},
        {"field without an id", [&](auto& f) { f.fields.append(field(QString())); }, formRefusal},
        // At 16,384 bytes the form's own rules pass and the field's label rule is the one to refuse.
        {"16,384 bytes of JSON", [](auto& f) { f.fields[0].label = QString(16384 - 128, u'x'); }, u"Invalid inspector field."_qs},
        {"16,385 bytes of JSON", [](auto& f) { f.fields[0].label = QString(16385 - 128, u'x'); }, formRefusal},
        // The form's own rules pass; the field rules refuse.
        {"field of an unknown type", [&](auto& f) { f.fields[0].type = u"colour"_qs; }, u"Unsupported inspector field type."_qs},
    };
    for (const Case& c : cases) {
        PluginRecordForm form{QStringLiteral("people"), QStringLiteral("People"), QStringLiteral("person"), QStringLiteral("id"),
                              {field(QStringLiteral("name"))}};
        c.change(form);
        // The size is printed so that a failing byte-limit row shows how far the JSON is from
        // 16,384.
        EXPECT_EQ(refusalOutcome([&] { form.validate(); }).toStdString(), c.expected.toStdString()) << c.what << ", " << form.toJson().size() << " bytes";
    }
}

TEST(PluginRecordFormTest, ReadsEveryKeyAndFieldsAsObjects) {
    const QByteArray text =
        R"({"id":"people","title":"People","table":"person","key":"id","fields":[{"id":"name","type":"text","label":"Name","initialValue":""}]})";
    EXPECT_EQ(PluginRecordForm::fromJson(text).toJson(), text);
    // An array of bare names is refused, since an entry of `fields` has to be an object; the next
    // text lacks `key`.
    EXPECT_THROW(PluginRecordForm::fromJson(QByteArrayView(R"({"id":"p","title":"P","table":"t","key":"id","fields":["name"]})")), JsonError);
    EXPECT_THROW(PluginRecordForm::fromJson(QByteArrayView(R"({"id":"p","title":"P","table":"t","fields":[]})")), JsonError);
}

} // namespace
} // namespace orvik
