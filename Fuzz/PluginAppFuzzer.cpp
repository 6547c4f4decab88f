// Feeds arbitrary bytes as one App definition through decoding and validation. Every refusal must
// be a JSON decoding error or a sentence of the App rules (code 1); an accepted App must read back
// from its compact form unchanged, replay at every version, and give each migration a digest of
// 64 lowercase hex digits and each operation a summary equal to its statement. Validation bounds
// the replay (16 migrations, 8 definitions each, 90 objects), so no input costs more than that.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::isLowerHex;
using orvik::fuzz::require;

namespace {

bool isAppSentence(const QString& sentence) {
    static const QSet<QString> sentences{
        QStringLiteral("Invalid app metadata or ordered migration versions."),
        QStringLiteral("Each migration needs 1–8 table definitions or schema operations."),
        QStringLiteral("Invalid app table or column definition."),
        QStringLiteral("Invalid migration column."),
        QStringLiteral("Default must be a bounded typed literal matching its column."),
        QStringLiteral("Invalid typed query parameter."),
        QStringLiteral("Unsupported migration operation."),
        QStringLiteral("Invalid migration operation fields or identifiers."),
        QStringLiteral("Added columns cannot be primary keys; required columns need a non-NULL literal default."),
        QStringLiteral("Invalid index columns."),
        QStringLiteral("Migration repeats an existing object name."),
        QStringLiteral("Migration can only drop a declared app index."),
        QStringLiteral("Migration can only change a declared app table."),
        QStringLiteral("Index has duplicate name or missing columns."),
        QStringLiteral("Rename target exists."),
        QStringLiteral("Column already exists or column limit reached."),
        QStringLiteral("Column does not exist."),
        QStringLiteral("Cannot drop a key or indexed column. Drop the app index first."),
        QStringLiteral("Column rename target exists."),
        QStringLiteral("App schema exceeds 90 declared objects."),
    };
    return sentences.contains(sentence);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    PluginApp app;
    try {
        app = PluginApp::fromJson(bytes);
    } catch (const JsonError&) {
        return 0;
    }
    try {
        app.validate();
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "a refusal with another code");
        require(isAppSentence(error.detail()), "a refusal that is not one of the App sentences");
        return 0;
    }

    try {
        const QByteArray compact = app.toJson();
        const PluginApp again = PluginApp::fromJson(compact);
        require(again == app, "the compact form reads back otherwise");
        require(again.toJson() == compact, "the compact form is not stable");
        again.validate();
        for (std::int64_t version = 0; version <= app.latestVersion(); ++version)
            app.schema(version);
        for (const PluginAppMigration& migration : app.migrations) {
            const QString digest = PluginApp::digest(migration);
            require(digest.size() == 64 && isLowerHex(digest), "a digest that is not 64 lowercase hex digits");
            for (const PluginMigrationOperation& operation : migration.operations.value_or(QList<PluginMigrationOperation>()))
                require(operation.summary() == operation.sql(), "a valid operation summarized otherwise");
        }
    } catch (const std::exception&) {
        require(false, "an accepted App is refused on a second look");
    }
    return 0;
}
