/*
 * Checks the rules a plugin workspace has to pass, its 8 KiB size limit and its JSON form. Most
 * tests build one valid sample, change it and compare the sentence of the resulting failure with
 * the expected one; an empty sentence stands for success. The sample names inspectors and jobs by
 * id, so it is valid only against the two lists declared beside it, and both go into `validate`
 * with it. The JSON tests write the same sample, read it back and then feed the reader texts it
 * must refuse.
 */
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QJsonArray>

using namespace orvik;
using test::expectThrow;
using test::failureOf;

namespace {

// Sets nothing but the id, since these tests refer to inspectors and jobs by id alone; the other
// members keep their defaults.
template <class Record>
QList<Record> named(std::initializer_list<const char*> ids) {
    QList<Record> records;
    for (const char* id : ids) {
        Record record;
        record.id = QString::fromUtf8(id);
        records.append(record);
    }
    return records;
}

// The sample's pages use the first two. The nine from i0 to i8 let a case build nine pages with
// distinct, declared inspectors, so that only the number of pages is wrong.
const QList<PluginInspector> inspectors =
    named<PluginInspector>({"summary", "late-loans", "i0", "i1", "i2", "i3", "i4", "i5", "i6", "i7", "i8"});
// The sample lists "reprice" alone; "archive" is there for cases that need another declared job.
const QList<PluginJob> jobs = named<PluginJob>({"reprice", "archive"});

// A form that passes its own rules, with one text field. Callers vary the id and the table, the
// two values that the workspace compares with its other forms and its match tables.
PluginRecordForm form(const QString& id, const QString& table) {
    const PluginInspectorField title{QStringLiteral("title"), QStringLiteral("text"), QStringLiteral("Title"),
                                     PluginInspectorValue::text({}), {}, {}, {}, {}, {}, {}};
    return {id, QStringLiteral("Book"), table, QStringLiteral("id"), {title}};
}

// The valid starting point. Its parts depend on each other: the form's table is one of the match
// tables, and the pages and the job name declared ids. A case that changes one side must keep the
// other in step or expect a refusal.
PluginWorkspace library() {
    PluginWorkspace workspace;
    workspace.id = QStringLiteral("library");
    workspace.title = QStringLiteral("Library");
    workspace.description = QStringLiteral("Books and loans");
    workspace.match.tables = {QStringLiteral("books"), QStringLiteral("loans")};
    workspace.pages = {{QStringLiteral("overview"), QStringLiteral("Overview"), QStringLiteral("summary")},
                       {QStringLiteral("late"), QStringLiteral("Late loans"), QStringLiteral("late-loans")}};
    workspace.jobs = QStringList{QStringLiteral("reprice")};
    workspace.forms = QList<PluginRecordForm>{form(QStringLiteral("book"), QStringLiteral("books"))};
    return workspace;
}

// Page 3 gets the id "p3", so pages made with different numbers never clash by id.
PluginWorkspacePage page(int i, const QString& inspector) {
    return {u'p' + QString::number(i), QStringLiteral("Page"), inspector};
}

// One sentence covers many rules, so it cannot tell which of them was broken. Each case that
// expects it therefore has to leave the rest of the workspace valid.
const QString metadata = QStringLiteral("Invalid workspace metadata, matching rules or inspector page references.");
const QString forms = QStringLiteral("Duplicate or excessive record forms.");
const QString formTable = QStringLiteral("Record form table must be a workspace match requirement.");
const QString jobRefs = QStringLiteral("Invalid workspace job references.");

} // namespace

TEST(PluginWorkspaceTest, ValidationStopsAtTheFirstBrokenRule) {
    // The euro sign takes three bytes in UTF-8, so 53 of them and one letter make 159 + 1 = 160
    // bytes in just 54 characters. A limit counted in characters would let the 161-byte title
    // through.
    const QString title160 = QString(53, QChar(0x20AC)) + u'a'; // 160 UTF-8 bytes
    // 26 × 3 + 2 = 80 bytes in 28 characters, for the lower limit on page titles.
    const QString title80 = QString(26, QChar(0x20AC)) + QStringLiteral("ab");
    const struct {
        const char* name;
        std::function<void(PluginWorkspace&)> change;
        QString failure;
    } cases[] = {
        {"valid", [](PluginWorkspace&) {}, {}},
        {"no match tables, jobs or forms",
         [](PluginWorkspace& w) {
             w.match.tables.clear();
             w.jobs.reset();
             // The forms have to go along with the tables, because a form's table must be a match
             // table.
             w.forms.reset();
         },
         {}},
        {"empty job list", [](PluginWorkspace& w) { w.jobs = QStringList(); }, {}},
        {"id with a capital", [](PluginWorkspace& w) { w.id = QStringLiteral("Library"); }, metadata},
        {"title of spaces and line breaks", [](PluginWorkspace& w) { w.title = QStringLiteral(" \n "); }, metadata},
        {"title of 160 bytes", [&](PluginWorkspace& w) { w.title = title160; }, {}},
        {"title of 161 bytes", [&](PluginWorkspace& w) { w.title = title160 + u'a'; }, metadata},
        {"description of 1025 bytes", [](PluginWorkspace& w) { w.description = QString(1025, u'd'); }, metadata},
        {"no pages", [](PluginWorkspace& w) { w.pages.clear(); }, metadata},
        {"8 pages",
         [](PluginWorkspace& w) {
             w.pages.clear();
             for (int i = 0; i < 8; ++i)
                 w.pages.append(page(i, u'i' + QString::number(i)));
         },
         {}},
        {"9 pages",
         [](PluginWorkspace& w) {
             // Ids p0 to p8 and inspectors i0 to i8 are all distinct and declared, which leaves
             // the count as the one broken rule.
             w.pages.clear();
             for (int i = 0; i < 9; ++i)
                 w.pages.append(page(i, u'i' + QString::number(i)));
         },
         metadata},
        {"repeated page id", [](PluginWorkspace& w) { w.pages[1].id = w.pages[0].id; }, metadata},
        {"one inspector on two pages", [](PluginWorkspace& w) { w.pages[1].inspector = w.pages[0].inspector; }, metadata},
        {"undeclared inspector", [](PluginWorkspace& w) { w.pages[1].inspector = QStringLiteral("elsewhere"); },
         metadata},
        {"page id with an underscore", [](PluginWorkspace& w) { w.pages[1].id = QStringLiteral("late_loans"); },
         metadata},
        {"page title of 80 bytes", [&](PluginWorkspace& w) { w.pages[1].title = title80; }, {}},
        {"page title of 81 bytes", [&](PluginWorkspace& w) { w.pages[1].title = title80 + u'x'; }, metadata},
        {"empty match table", [](PluginWorkspace& w) { w.match.tables.append(QString()); }, metadata},
        {"match table with NUL", [](PluginWorkspace& w) { w.match.tables.append(QStringLiteral("a") + QChar(u'\0') + u'b'); },
         metadata},
        {"match table of 512 bytes", [](PluginWorkspace& w) { w.match.tables.append(QString(512, u't')); }, {}},
        {"match table of 513 bytes", [](PluginWorkspace& w) { w.match.tables.append(QString(513, u't')); }, metadata},
        {"table listed twice", [](PluginWorkspace& w) { w.match.tables.append(QStringLiteral("books")); }, metadata},
        {"table listed twice in two spellings",
         [](PluginWorkspace& w) {
             // The same word with a precomposed é and with an e followed by a combining accent.
             // The strings differ in code points but are canonically equivalent, and they count as
             // one table listed twice.
             w.match.tables = {QStringLiteral("caf\u00e9"), QStringLiteral("cafe\u0301")};
             // The sample's form uses "books", which is no longer a match table here.
             w.forms.reset();
         },
         metadata},
        {"9 match tables",
         [](PluginWorkspace& w) {
             // Two tables from the sample and seven more make nine, one above the accepted eight.
             for (int i = 0; i < 7; ++i)
                 w.match.tables.append(u't' + QString::number(i));
         },
         metadata},
        {"5 forms",
         [](PluginWorkspace& w) {
             // With the sample's "book" this gives five forms. Their ids differ and their table is
             // a match table, so the excess alone is refused.
             for (int i = 0; i < 4; ++i)
                 w.forms->append(form(u'f' + QString::number(i), QStringLiteral("books")));
         },
         forms},
        {"4 forms",
         [](PluginWorkspace& w) {
             // One form and three more make four, the largest accepted number.
             for (int i = 0; i < 3; ++i)
                 w.forms->append(form(u'f' + QString::number(i), QStringLiteral("loans")));
         },
         {}},
        {"two forms with one id",
         [](PluginWorkspace& w) { w.forms->append(form(QStringLiteral("book"), QStringLiteral("loans"))); }, forms},
        {"form table differing in case",
         [](PluginWorkspace& w) { w.forms->append(form(QStringLiteral("loan"), QStringLiteral("Loans"))); },
         formTable},
        {"job listed twice", [](PluginWorkspace& w) { w.jobs->append(QStringLiteral("reprice")); }, jobRefs},
        {"undeclared job", [](PluginWorkspace& w) { w.jobs->append(QStringLiteral("export")); }, jobRefs},
        {"job with a capital", [](PluginWorkspace& w) { w.jobs = QStringList{QStringLiteral("Reprice")}; }, jobRefs},
        {"9 jobs",
         [](PluginWorkspace& w) {
             for (int i = 0; i < 8; ++i)
                 w.jobs->append(QStringLiteral("archive"));
         },
         jobRefs},
        {"metadata before forms",
         [](PluginWorkspace& w) {
             // Two rules are broken at once, the id's leading hyphen and the five forms. The
             // expected sentence pins down which is checked first.
             w.id = QStringLiteral("-library");
             for (int i = 0; i < 4; ++i)
                 w.forms->append(form(u'f' + QString::number(i), QStringLiteral("books")));
         },
         metadata},
    };
    for (const auto& c : cases) {
        // A fresh sample for each case keeps one change from leaking into the next.
        PluginWorkspace workspace = library();
        c.change(workspace);
        // Cases without a sentence hold a default QString, which compares equal to the empty text
        // of a run without a failure.
        EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), c.failure) << c.name;
    }
}

TEST(PluginWorkspaceTest, EachFormPassesItsOwnRulesBeforeItsTableIsChecked) {
    PluginWorkspace workspace = library();
    // This form breaks two rules: "shelves" is no match table, and the key set next starts with a
    // digit. The key's failure must win.
    PluginRecordForm broken = form(QStringLiteral("broken"), QStringLiteral("shelves"));
    broken.key = QStringLiteral("1id");
    workspace.forms = QList<PluginRecordForm>{broken, form(QStringLiteral("outside"), QStringLiteral("shelves"))};
    EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), QStringLiteral("Invalid record form."));

    // The form's fields pass their own rules too.
    workspace.forms->front() = form(QStringLiteral("broken"), QStringLiteral("books"));
    // The first form now has a valid table but a bad field type, while the second still names
    // "shelves". Getting the field's sentence shows that a form is checked completely before the
    // next one's table.
    workspace.forms->front().fields.front().type = QStringLiteral("colour");
    EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), QStringLiteral("Unsupported inspector field type."));

    // Only the form that is sound in itself but on a foreign table remains, so the table rule
    // finally speaks.
    workspace.forms->removeFirst();
    EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), formTable);
}

TEST(PluginWorkspaceTest, CompactJsonOfAtMost8KiB) {
    PluginWorkspace workspace = library();
    workspace.description = QStringLiteral("/");
    // Match tables of "/", each written as two bytes, then a description of "/" and a final "d"
    // or two fill the rest.
    const auto missing = [&] { return 8192 - workspace.toJson().size(); };
    // Six more tables fill the eight allowed. The sample starts at 378 bytes here, so 7814 are
    // missing; each table of 500 slashes and a letter adds 1004 with its quotes and comma, leaving
    // 1790. The letter keeps the names distinct, and 501 bytes stay below a table's limit of 512.
    for (int i = 0; i < 6 && missing() > 2000; ++i)
        workspace.match.tables.append(QString(std::min<qsizetype>(500, (missing() - 1500) / 2), u'/') + QChar(u'a' + i));
    // Taken once before the description grows, because `missing` measures the workspace anew on
    // each call.
    const qsizetype rest = missing();
    // For 1790 this gives 894 slashes, written as 1788 bytes, and two letters. An odd rest such as
    // 1791 would give 895 slashes and one letter.
    workspace.description += QString((rest - 1) / 2, u'/') + QString(rest % 2 == 1 ? 1 : 2, u'd');
    // Keeps the description within its own limit, so that the failure below can come only from the
    // total size.
    ASSERT_LE(workspace.description.size(), 1024);
    ASSERT_EQ(workspace.toJson().size(), 8192);
    EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), QString());
    // Trading the last "d" for a slash leaves the description as long as before but writes one
    // byte more: 8193.
    workspace.description.back() = u'/';
    EXPECT_EQ(failureOf([&] { workspace.validate(inspectors, jobs); }), QStringLiteral("Workspace metadata exceeds 8 KiB."));
}

TEST(PluginWorkspaceTest, ReadsAndWritesTheDeclaration) {
    const PluginWorkspace workspace = library();
    const QByteArray json = workspace.toJson();
    // Compared byte for byte, so the order of members and the lack of blanks are part of the
    // format.
    EXPECT_EQ(json, R"({"id":"library","title":"Library","description":"Books and loans","match":{"tables":["books",)"
                    R"("loans"]},"pages":[{"id":"overview","title":"Overview","inspector":"summary"},{"id":"late",)"
                    R"("title":"Late loans","inspector":"late-loans"}],"jobs":["reprice"],"forms":[{"id":"book","title":)"
                    R"("Book","table":"books","key":"id","fields":[{"id":"title","type":"text","label":"Title",)"
                    R"("initialValue":""}]}]})");
    EXPECT_EQ(PluginWorkspace::fromJson(json), workspace);

    // Absent and null optional members stay absent; unknown members are dropped.
    const PluginWorkspace bare = PluginWorkspace::fromJson(QByteArrayView(
        R"({"id":"w","title":"W","description":"","match":{"tables":[],"other":1},"pages":[],"jobs":null,)"
        R"("forms":[{"id":"f","title":"F","table":"t","key":"id","fields":[],"extra":true}]})"));
    // Reading checks the shape of the JSON and not the workspace rules: this text has no pages,
    // which `validate` refuses, yet it is read.
    EXPECT_FALSE(bare.jobs);
    ASSERT_TRUE(bare.forms);
    EXPECT_EQ(bare.toJson(), R"({"id":"w","title":"W","description":"","match":{"tables":[]},"pages":[],)"
                             R"("forms":[{"id":"f","title":"F","table":"t","key":"id","fields":[]}]})");

    // A member that is missing or has the wrong type is an error, even for optional "jobs", where
    // null would have passed as absent.
    for (const char* text : {
             R"({"id":"w","title":"W","description":"","pages":[]})",
             R"({"id":"w","title":"W","description":"","match":{},"pages":[]})",
             R"({"id":"w","title":"W","description":"","match":{"tables":[1]},"pages":[]})",
             R"({"id":"w","title":"W","description":"","match":{"tables":[]},"pages":[{"id":"p","title":"P"}]})",
             R"({"id":"w","title":"W","description":"","match":{"tables":[]},"pages":[],"jobs":"a"})",
             R"({"id":"w","title":"W","description":"","match":{"tables":[]},"pages":[],"forms":[{"id":"f"}]})",
             // A form its own reader refuses: a field without a label.
             R"({"id":"w","title":"W","description":"","match":{"tables":[]},"pages":[],"forms":[{"id":"f","title":"F",)"
             R"("table":"t","key":"id","fields":[{"id":"a","type":"text","initialValue":""}]}]})",
             R"({"id":"w","title":"W","match":{"tables":[]},"pages":[]})",
         })
        expectThrow<JsonError>([&] { PluginWorkspace::fromJson(QByteArrayView(text)); });

    // The installed id joins the plugin's id and the workspace's id, not its title, so equal
    // workspace ids in different plugins stay apart.
    EXPECT_EQ((InstalledWorkspace{QStringLiteral("com.example.library"), QStringLiteral("Library"), workspace, {}, {}}.id()),
              QStringLiteral("com.example.library/library"));
}
