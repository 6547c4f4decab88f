/*
 * Parses, writes and checks a plugin's manifest. Parsing settles only which members exist and
 * their types, so the values mean nothing until validate has returned. That method runs its rules
 * in a fixed order and throws at the first one broken, with the helpers above it answering yes or
 * no for the identifier, version and entry path. Nothing is corrected along the way: a value
 * passes as written or is refused.
 */
#include "OrvikCore/Plugins/Package/PluginManifest.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

namespace orvik {

namespace {

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

qsizetype utf8Length(const QString& text) { return text.toUtf8().size(); }

// Explicit ASCII ranges, because QChar's own tests also accept letters and digits of other
// scripts.
bool isLower(QChar c) { return c >= u'a' && c <= u'z'; }
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// ^[a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*)+$, anchored at the very end (a trailing line break fails).
bool isIdentifier(const QString& id) {
    // Keeping the empty parts makes a leading, trailing or doubled dot show up as an empty label,
    // which is refused below: "com..tools" gives "com", "" and "tools".
    const QStringList labels = id.split(u'.', Qt::KeepEmptyParts);
    if (labels.size() < 2)
        return false;
    for (const QString& label : labels) {
        if (label.isEmpty() || !isLower(label.front()))
            return false;
        for (const QChar c : label)
            if (!isLower(c) && !isDigit(c) && c != u'-')
                return false;
    }
    return true;
}

// ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$, anchored at the very end.
bool isVersion(const QString& version) {
    // The numbers stay text, so a long one cannot overflow. "0.10.2" passes, while "1.02.0" fails
    // for its leading zero and "1.2" for having two parts.
    const QStringList numbers = version.split(u'.', Qt::KeepEmptyParts);
    if (numbers.size() != 3)
        return false;
    for (const QString& number : numbers) {
        if (number.isEmpty() || (number.size() > 1 && number.front() == u'0'))
            return false;
        for (const QChar c : number)
            if (!isDigit(c))
                return false;
    }
    return true;
}

// A textual check that does not touch the file system. "lib/main.js" passes; "/main.js",
// "lib/../main.js" and "lib//main.js" do not.
bool isContainedJavaScriptPath(const QString& entry) {
    if (entry.isEmpty() || utf8Length(entry) > 240)
        return false;
    if (entry.startsWith(u'/') || !entry.endsWith(QStringLiteral(".js")))
        return false;
    // A backslash would act as a separator on Windows and escape the split on "/" below; a NUL
    // would end the path early in C interfaces.
    if (entry.contains(u'\\') || entry.contains(QChar(u'\0')))
        return false;
    const QStringList pieces = entry.split(u'/', Qt::KeepEmptyParts);
    for (const QString& piece : pieces)
        if (piece.isEmpty() || piece == u"." || piece == u"..")
            return false;
    return true;
}

} // namespace

const QStringList& PluginManifest::acceptedPermissions() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for
    // later callers.
    static const QStringList keys{
        QStringLiteral("selection.read"),  QStringLiteral("clipboard.read"),     QStringLiteral("clipboard.write"),
        QStringLiteral("database.events"), QStringLiteral("database.read"),      QStringLiteral("schema.read"),
        QStringLiteral("database.write"),  QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected"),
        QStringLiteral("storage"),
    };
    return keys;
}

void PluginManifest::validate() const {
    using namespace pluginManifestMessages;
    if (!isIdentifier(id) || utf8Length(id) > 160)
        refuse(invalidIdentifier);
    if (name.trimmed().isEmpty() || utf8Length(name) > 160)
        refuse(invalidName);
    // The size in UTF-16 units equals the byte count here, since isVersion has already limited the
    // text to ASCII digits and dots.
    if (!isVersion(version) || version.size() > 40)
        refuse(invalidVersion);
    if (apiVersion != 1)
        throw DatabaseError(QString::fromUtf8(unsupportedApiVersionPrefix) + QString::number(apiVersion) + u'.', 1);
    static const QStringList categories{QStringLiteral("extension"), QStringLiteral("tool"), QStringLiteral("workspace"),
                                        QStringLiteral("app")};
    if (!categories.contains(type))
        refuse(unknownCategory);
    if (!isContainedJavaScriptPath(entry))
        refuse(invalidEntry);
    // A set drops repeats, so "storage" listed twice gives 1 against 2 and is refused with the
    // same sentence as an unknown key. An empty list passes.
    const QSet<QString> distinct(permissions.begin(), permissions.end());
    if (distinct.size() != permissions.size())
        refuse(unsupportedPermission);
    for (const QString& key : permissions)
        if (!acceptedPermissions().contains(key))
            refuse(unsupportedPermission);
}

void PluginManifest::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("name", name);
    writer.member("version", version);
    writer.member("apiVersion", apiVersion);
    writer.member("type", type);
    writer.member("entry", entry);
    writer.member("permissions", permissions);
    writer.endObject();
}

QByteArray PluginManifest::toJson() const { return pluginItemRules::compactJson(*this); }

// No rule is applied here: an apiVersion of 2 is read without complaint and refused only by
// validate.
PluginManifest PluginManifest::fromJson(const JsonReader& reader) {
    PluginManifest manifest;
    manifest.id = reader.string(u"id");
    manifest.name = reader.string(u"name");
    manifest.version = reader.string(u"version");
    manifest.apiVersion = reader.integer(u"apiVersion");
    manifest.type = reader.string(u"type");
    manifest.entry = reader.string(u"entry");
    manifest.permissions = reader.strings(u"permissions");
    return manifest;
}

PluginManifest PluginManifest::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
