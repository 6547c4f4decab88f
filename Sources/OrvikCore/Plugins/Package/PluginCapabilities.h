#pragma once

#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginManifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace orvik {

// A file the user attached to one plugin command: at most 64 KiB, carried to the plugin as
// Base64 with its UTF-8 text when it has one. A file input that does not describe itself
// consistently never reaches a plugin: every way of making one validates it, and a decoded one is
// validated before it is sent.
struct PluginFileInput {
    QString name;         // the file's last path component
    QString base64;       // standard Base64, padded, without line breaks
    std::int64_t byteCount = 0;
    std::optional<QString> text; // the bytes as UTF-8, absent when they are not valid UTF-8

    static constexpr std::int64_t byteLimit = 65536;
    static constexpr qsizetype base64Limit = 87384; // the Base64 length of 65,536 bytes
    static constexpr qsizetype nameByteLimit = 255;

    // Reads the regular file at `path`, opened without following a final symbolic link and without
    // waiting (a FIFO is refused before anything reads it). Throws DatabaseError (code 1), FileError
    // for a failing read, and Cancelled when `token` is cancelled once the bytes are in.
    static PluginFileInput read(const QString& path, const CancellationToken& token = {});
    // The input for `bytes` named `name`, validated.
    static PluginFileInput fromBytes(const QString& name, const QByteArray& bytes);

    // Throws DatabaseError (code 1) "Selected file exceeds 64 KiB or is invalid." unless the name
    // is 1-255 UTF-8 bytes without "/" or NUL, the count at most 64 KiB, the Base64 canonical and
    // of exactly `byteCount` bytes, and `text` exactly their UTF-8 decoding (or absent when they
    // are not UTF-8).
    void validate() const;

    // {"name","base64","byteCount"[,"text"]}, the form PluginContext carries; decoding does not
    // validate. Throws JsonError for a missing or mistyped member.
    QJsonObject toJsonObject() const;
    static PluginFileInput fromJsonObject(const QJsonObject& object);

    friend bool operator==(const PluginFileInput&, const PluginFileInput&) = default;
};

// The sentences shown when a plugin asks for a permission.
struct PluginPermissions {
    PluginPermissions() = delete;
    // The text of a manifest permission key; an unknown key comes back unchanged.
    static QString describe(const QString& key);
};

// What the user reviews before a package is installed.
struct PluginInstallReview {
    QUuid id;
    PluginManifest manifest;

    friend bool operator==(const PluginInstallReview&, const PluginInstallReview&) = default;
};

namespace pluginFileInputMessages {
inline constexpr char notRegularReadable[] = "Choose a regular readable file, not a symbolic link.";
inline constexpr char notRegularOrTooLarge[] = "Choose a regular file up to 64 KiB.";
inline constexpr char invalid[] = "Selected file exceeds 64 KiB or is invalid.";
} // namespace pluginFileInputMessages

} // namespace orvik
