#pragma once

#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace orvik {

// A cell previewer a plugin registers.
struct PluginPreviewer {
    QString id;
    QString title;
    QStringList storageTypes;
    friend bool operator==(const PluginPreviewer&, const PluginPreviewer&) = default;
};

// A previewer of an installed, enabled plugin.
struct InstalledPreviewer {
    QString pluginID;
    QString pluginName;
    PluginPreviewer previewer;

    QString id() const { return pluginID + u'/' + previewer.id; }
    friend bool operator==(const InstalledPreviewer&, const InstalledPreviewer&) = default;
};

// The complete value a previewer receives: text, or bytes as Base64.
struct PluginPreviewInput {
    std::optional<QString> text;
    std::optional<QString> base64;
    std::int64_t byteCount = 0;
    QString storageType;

    static constexpr std::int64_t byteLimit = 65536;

    static PluginPreviewInput fromText(const QString& text, const QString& storageType);
    static PluginPreviewInput fromBytes(const QByteArray& bytes);

    // Throws DatabaseError (code 1) unless the input is whole, consistent and within 64 KiB.
    void validate() const;
    // Keys "text", "base64", "byteCount", "storageType".
    QByteArray toJson() const;

    friend bool operator==(const PluginPreviewInput&, const PluginPreviewInput&) = default;
};

// What a plugin command or previewer gives back.
struct PluginOutput {
    QString title;
    QString text;
    std::optional<QList<PreviewTreeNode>> tree;
    std::optional<QUuid> publicationID;
    friend bool operator==(const PluginOutput&, const PluginOutput&) = default;
};

} // namespace orvik
