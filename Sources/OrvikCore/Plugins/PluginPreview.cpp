#include "OrvikCore/Plugins/PluginPreview.h"

namespace orvik {

PluginPreviewInput PluginPreviewInput::fromText(const QString& text, const QString& storageType) {
    PluginPreviewInput input;
    input.text = text;
    input.byteCount = text.toUtf8().size();
    input.storageType = storageType;
    return input;
}

PluginPreviewInput PluginPreviewInput::fromBytes(const QByteArray& bytes) {
    PluginPreviewInput input;
    input.base64 = QString::fromLatin1(bytes.toBase64());
    input.byteCount = bytes.size();
    input.storageType = QStringLiteral("blob");
    return input;
}

void PluginPreviewInput::validate() const {}

QByteArray PluginPreviewInput::toJson() const {
    return {};
}

} // namespace orvik
