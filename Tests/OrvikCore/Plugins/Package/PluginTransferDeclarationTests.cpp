/*
 * Checks how a plugin's import and export declarations are written as JSON and which lists of them
 * are refused. Both list tests are table-driven: a case starts from one valid entry and the full
 * pair of permissions, applies its change, and compares the outcome of validate with a refusal
 * text or "accepted". Nearly all broken rules share one message per direction, so the case label
 * is what tells failures apart. An unsupported native format has its own message.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "OrvikCore/Plugins/Support/Refusals.h"


#include <gtest/gtest.h>

#include <functional>

namespace orvik {
namespace {

// A non-empty import list needs both permissions. The cases remove one at a time to show that
// neither is enough alone.
const QStringList importPermissions{QStringLiteral("file.readSelected"), QStringLiteral("database.write")};
const QStringList exportPermissions{QStringLiteral("database.read"), QStringLiteral("file.writeSelected")};
const QString importRefusal = QStringLiteral("Invalid importer or missing file.readSelected/database.write permission.");
const QString exportRefusal = QStringLiteral("Invalid exporter or missing read/save permission.");

using test::refusalOutcome;

// Every entry is valid by itself: the ids in-0, in-1 and so on are distinct and no native format
// is set. Only the count can make such a list fail, as it does at 9.
QList<PluginImporter> importers(int count) {
    QList<PluginImporter> list;
    for (int i = 0; i < count; ++i)
        list.append({QStringLiteral("in-%1").arg(i), QStringLiteral("Import %1").arg(i), std::nullopt});
    return list;
}

// Same idea as importers, but an exporter must also have a file extension, so a valid one is
// filled in here.
QList<PluginExporter> exporters(int count) {
    QList<PluginExporter> list;
    for (int i = 0; i < count; ++i)
        list.append({QStringLiteral("out-%1").arg(i), QStringLiteral("Export %1").arg(i), QStringLiteral("txt"), std::nullopt});
    return list;
}

TEST(PluginTransferDeclarationTest, RecordsKeepTheirJsonForm) {
    const PluginImporter importer{QStringLiteral("csv-in"), QStringLiteral("CSV"), QStringLiteral("csv")};
    EXPECT_EQ(importer.toJson(), R"({"id":"csv-in","title":"CSV","nativeFormat":"csv"})");
    EXPECT_EQ(PluginImporter::fromJson(importer.toJson()), importer);
    // An explicit null reads the same as no native format, and the unknown key x is ignored.
    EXPECT_EQ(PluginImporter::fromJson(QByteArrayView(R"({"id":"a","title":"T","nativeFormat":null,"x":1})")),
              (PluginImporter{QStringLiteral("a"), QStringLiteral("T"), std::nullopt}));
    const PluginExporter exporter{QStringLiteral("md"), QStringLiteral("Markdown"), QStringLiteral("md"), std::nullopt};
    // An absent native format is left out of the JSON, not written as null.
    EXPECT_EQ(exporter.toJson(), R"({"id":"md","title":"Markdown","fileExtension":"md"})");
    EXPECT_EQ(PluginExporter::fromJson(exporter.toJson()), exporter);
    // The file extension is required when reading, unlike the native format. Below, a title of the
    // wrong JSON type is refused too, not converted.
    EXPECT_THROW(PluginExporter::fromJson(QByteArrayView(R"({"id":"md","title":"Markdown"})")), JsonError);
    EXPECT_THROW(PluginImporter::fromJson(QByteArrayView(R"({"id":"a","title":3})")), JsonError);
}

TEST(PluginTransferDeclarationTest, ImporterListBoundaries) {
    struct Case {
        const char* what;
        // Receives the list and the permissions by reference, so a case can edit one field or
        // replace the whole list.
        std::function<void(QList<PluginImporter>&, QStringList&)> change;
        QString expected;
    };
    const QString accepted = QStringLiteral("accepted");
    // Limits are tested on both sides. An id of 1 + 79 = 80 characters passes and 1 + 80 = 81
    // fails. The title limit counts UTF-8 bytes: 240 times U+00E9 is 240 * 2 = 480 bytes and
    // passes, and one more "x" makes 481 and fails, although that is only 241 characters. The last
    // case breaks title and format together and expects the general refusal, which fixes the order
    // of the checks: format comes last.
    const std::vector<Case> cases{
        {"one", [](auto&, auto&) {}, accepted},
        {"eight", [](auto& list, auto&) { list = importers(8); }, accepted},
        {"nine", [](auto& list, auto&) { list = importers(9); }, importRefusal},
        {"none without permissions", [](auto& list, auto& permissions) { list.clear(); permissions.clear(); }, accepted},
        {"no write permission", [](auto&, auto& permissions) { permissions.removeAll(u"database.write"_qs); }, importRefusal},
        {"no file permission", [](auto&, auto& permissions) { permissions.removeAll(u"file.readSelected"_qs); }, importRefusal},
        {"repeated id", [](auto& list, auto&) { list = importers(2); list[1].id = list[0].id; }, importRefusal},
        {"80-character id", [](auto& list, auto&) { list[0].id = u"a"_qs + QString(79, u'-'); }, accepted},
        {"81-character id", [](auto& list, auto&) { list[0].id = u"a"_qs + QString(80, u'9'); }, importRefusal},
        {"id with a capital", [](auto& list, auto&) { list[0].id = u"Csv"_qs; }, importRefusal},
        {"id with a final line break", [](auto& list, auto&) { list[0].id = u"csv\n"_qs; }, importRefusal},
        {"blank title", [](auto& list, auto&) { list[0].title = u" \n\t"_qs; }, importRefusal},
        {"480-byte title", [](auto& list, auto&) { list[0].title = QString(240, QChar(0xe9)); }, accepted},
        {"481-byte title", [](auto& list, auto&) { list[0].title = QString(240, QChar(0xe9)) + u'x'; }, importRefusal},
        {"typed-jsonl", [](auto& list, auto&) { list[0].nativeFormat = u"typed-jsonl"_qs; }, accepted},
        {"other format", [](auto& list, auto&) { list[0].nativeFormat = u"CSV"_qs; }, u"Unsupported native importer."_qs},
        {"bad format after a bad title", [](auto& list, auto&) { list[0].nativeFormat = u"xml"_qs; list[0].title.clear(); }, importRefusal},
    };
    for (const Case& c : cases) {
        // Fresh copies for each case, so a change cannot leak into the next one.
        QList<PluginImporter> list = importers(1);
        QStringList permissions = importPermissions;
        c.change(list, permissions);
        EXPECT_EQ(refusalOutcome([&] { PluginImporter::validate(list, permissions); }), c.expected) << c.what;
    }
}

TEST(PluginTransferDeclarationTest, ExporterListBoundaries) {
    struct Case {
        const char* what;
        std::function<void(QList<PluginExporter>&, QStringList&)> change;
        QString expected;
    };
    const QString accepted = QStringLiteral("accepted");
    // The extension holds at most 10 characters, without a dot or line break, and may not be
    // empty. Native format "csv" is accepted here while "json" gets the separate message.
    const std::vector<Case> cases{
        {"eight", [](auto& list, auto&) { list = exporters(8); }, accepted},
        {"nine", [](auto& list, auto&) { list = exporters(9); }, exportRefusal},
        {"no read permission", [](auto&, auto& permissions) { permissions.removeAll(u"database.read"_qs); }, exportRefusal},
        {"no save permission", [](auto&, auto& permissions) { permissions.removeAll(u"file.writeSelected"_qs); }, exportRefusal},
        {"repeated id", [](auto& list, auto&) { list = exporters(2); list[1].id = list[0].id; }, exportRefusal},
        {"id beginning with a digit", [](auto& list, auto&) { list[0].id = u"1csv"_qs; }, exportRefusal},
        {"10-character extension", [](auto& list, auto&) { list[0].fileExtension = u"abcde12345"_qs; }, accepted},
        {"11-character extension", [](auto& list, auto&) { list[0].fileExtension = u"abcde123456"_qs; }, exportRefusal},
        {"empty extension", [](auto& list, auto&) { list[0].fileExtension.clear(); }, exportRefusal},
        {"extension with a dot", [](auto& list, auto&) { list[0].fileExtension = u".csv"_qs; }, exportRefusal},
        {"extension with a line break", [](auto& list, auto&) { list[0].fileExtension = u"csv\n"_qs; }, exportRefusal},
        {"blank title", [](auto& list, auto&) { list[0].title = u"   "_qs; }, exportRefusal},
        {"csv", [](auto& list, auto&) { list[0].nativeFormat = u"csv"_qs; }, accepted},
        {"other format", [](auto& list, auto&) { list[0].nativeFormat = u"json"_qs; }, u"Unsupported native exporter."_qs},
    };
    for (const Case& c : cases) {
        QList<PluginExporter> list = exporters(1);
        QStringList permissions = exportPermissions;
        c.change(list, permissions);
        // validate runs inside the lambda so that refusalOutcome can turn a refusal into text and
        // compare it like any other result.
        EXPECT_EQ(refusalOutcome([&] { PluginExporter::validate(list, permissions); }), c.expected) << c.what;
    }
}

} // namespace
} // namespace orvik
