#pragma once

#include "OrvikCore/Plugins/Package/PluginManifest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// A plugin package that passed every check: a folder ending in ".orvik-plugin" with its
// "manifest.json" and one JavaScript entry file.
struct PluginPackage {
    PluginManifest manifest; // decoded and validated
    QString source;          // the whole entry file
    QString digest;          // 64 lowercase hexadecimal characters, see digestOf

    static constexpr std::int64_t manifestLimit = 16384;
    static constexpr std::int64_t entryLimit = 131072;

    // Reads the package folder `package`, which must lie strictly inside `root` once symbolic
    // links are resolved in both. Reads files only; changes nothing on disk. Throws DatabaseError
    // (code 1) with one of the sentences below, JsonError for a manifest that does not decode and
    // FileError for a file that cannot be opened or read.
    static PluginPackage read(const QString& package, const QString& root);

    // The checks of `read` after both files are in memory: decodes and validates the manifest,
    // requires UTF-8 JavaScript and computes the digest.
    static PluginPackage fromContents(QByteArrayView manifestBytes, QByteArrayView entryBytes);
    // The package's entry bytes once its manifest has been decoded and validated.
    static PluginPackage fromContents(PluginManifest manifest, QByteArrayView manifestBytes, QByteArrayView entryBytes);

    // SHA-256 of the manifest bytes as stored followed directly by the entry bytes, as 64
    // lowercase hexadecimal digits.
    static QString digestOf(QByteArrayView manifestBytes, QByteArrayView entryBytes);

    // Reads `relativePath` below the resolved package folder `package`: the path is resolved and
    // must stay inside the package ("Plugin file escapes its package."), then it is read with
    // readRegularFile.
    static QByteArray readContained(const QString& package, const QString& relativePath, std::int64_t limit);

    // Opens `path` without following a final link and without blocking, requires a regular file of
    // at most `limit` bytes by the opened descriptor's own status, and reads at most limit + 1
    // bytes, refusing a file that turned out longer than `limit`.
    static QByteArray readRegularFile(const QString& path, std::int64_t limit);

    friend bool operator==(const PluginPackage&, const PluginPackage&) = default;
};

// One entry of "plugin-approvals.json": the digest of the package the user approved and whether
// the plugin is switched on.
struct PluginApproval {
    QString digest;
    bool enabled = false;

    // {"digest": ..., "enabled": ...}, compact, in that order.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Both keys are required with their types; other keys are ignored. Throws JsonError.
    static PluginApproval fromJson(const JsonReader& reader);
    static PluginApproval fromJson(QByteArrayView text);

    friend bool operator==(const PluginApproval&, const PluginApproval&) = default;
};

namespace pluginPackageMessages {
inline constexpr char escapesRoot[] = "Plugin package escapes its root.";
inline constexpr char escapesPackage[] = "Plugin file escapes its package.";
inline constexpr char notRegularOrTooLarge[] = "Plugin file exceeds its size limit or is not a regular file.";
inline constexpr char grewTooLarge[] = "Plugin file exceeds its size limit.";
inline constexpr char notUtf8[] = "Plugin JavaScript must be UTF-8.";
} // namespace pluginPackageMessages

} // namespace orvik
