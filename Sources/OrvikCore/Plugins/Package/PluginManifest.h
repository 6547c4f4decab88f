#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The contents of a package's "manifest.json". Nothing is normalised: the name keeps its white
// space and the permissions keep their order.
struct PluginManifest {
    QString id;          // reverse-domain identifier, such as com.example.tools
    QString name;        // display name
    QString version;     // major.minor.patch
    std::int64_t apiVersion = 0;
    QString type;        // "extension", "tool", "workspace" or "app"
    QString entry;       // the JavaScript entry file, relative to the package folder
    QStringList permissions;

    // The permission keys a manifest may ask for, in the validator's order.
    static const QStringList& acceptedPermissions();

    // Throws DatabaseError (code 1) with the sentence of the first rule that fails: identifier,
    // name, version, interface version, category, entry path, permissions.
    void validate() const;

    // All seven keys in declaration order, compact.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // All seven keys are required with their JSON types (an integer "apiVersion", an array of
    // strings "permissions"); other keys are ignored. Throws JsonError.
    static PluginManifest fromJson(const JsonReader& reader);
    static PluginManifest fromJson(QByteArrayView text);

    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

namespace pluginManifestMessages {
inline constexpr char invalidIdentifier[] = "Invalid plugin identifier.";
inline constexpr char invalidName[] = "Invalid plugin name.";
inline constexpr char invalidVersion[] = "Use a major.minor.patch plugin version.";
inline constexpr char unsupportedApiVersionPrefix[] = "Unsupported plugin API version "; // + value + "."
inline constexpr char unknownCategory[] = "Unknown plugin category.";
inline constexpr char invalidEntry[] = "Plugin entry must be a contained relative JavaScript path.";
inline constexpr char unsupportedPermission[] = "Unsupported plugin permission.";
} // namespace pluginManifestMessages

} // namespace orvik
