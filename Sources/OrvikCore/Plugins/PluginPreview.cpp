/*
 * Builds the value handed to a previewer, checks it and writes it as JSON. The two factories fill
 * either the text or the Base64 member and derive the byte count from the data, while validation
 * recomputes that count because the fields are public and can be set separately. Neither the
 * factories nor the JSON writer validate, so a caller has to do it itself.
 */
#include "OrvikCore/Plugins/PluginPreview.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

namespace orvik {

PluginPreviewInput PluginPreviewInput::fromText(const QString& text, const QString& storageType) {
    PluginPreviewInput input;
    input.text = text;
    // Counts UTF-8 bytes, not UTF-16 units: "é" has size 1 as a QString but counts as 2.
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

void PluginPreviewInput::validate() const {
    if (byteCount > byteLimit)
        throw DatabaseError(QStringLiteral("Plugin previews are limited to 64 KiB of complete data."), 1);
    if (storageType == u"text") {
        // The equality also refuses a negative count, which the limit above lets through.
        if (!text || base64 || byteCount != text->toUtf8().size())
            throw DatabaseError(QStringLiteral("Invalid text preview input."), 1);
        return;
    }
    if (storageType == u"blob") {
        // 87,384 characters are the Base64 form of 64 KiB.
        constexpr qsizetype maximumBase64 = 87'384;
        const auto invalid = [] { return DatabaseError(QStringLiteral("Invalid binary preview input."), 1); };
        // The length is tested before decoding, so an overlong string costs no decoding work.
        if (text || !base64 || base64->size() > maximumBase64)
            throw invalid();
        // Strict decoding, then the same text back: no white space, no missing padding, no
        // stray bits in the last character.
        const QByteArray encoded = base64->toLatin1();
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // For example, "QR==" carries the byte of "A" plus stray bits; encoding that byte again
        // gives "QQ==", so the texts differ and the input is refused.
        if (!decoded || decoded.decoded.size() != byteCount ||
            QString::fromLatin1(decoded.decoded.toBase64()) != *base64)
            throw invalid();
        return;
    }
    throw DatabaseError(QStringLiteral("Unsupported preview storage type."), 1);
}

QByteArray PluginPreviewInput::toJson() const {
    CompactJsonWriter writer;
    writer.beginObject();
    if (text) {
        writer.key("text");
        writer.string(QStringView(*text));
    }
    if (base64) {
        writer.key("base64");
        writer.string(QStringView(*base64));
    }
    writer.key("byteCount");
    writer.integer(byteCount);
    writer.key("storageType");
    writer.string(QStringView(storageType));
    writer.endObject();
    return writer.take();
}

} // namespace orvik
