/*
 * Converts plugin commands, previewers, preview inputs, contexts and outputs to and from compact
 * JSON. The records share one pattern: writeJson emits the members in a fixed order, toJson runs
 * it through compactJson, and the fromJson that takes text parses it and hands the reader to the
 * other overload. A preview input is built from text or bytes or read from JSON, and neither path
 * calls its validate, which tests that payload, byte count and storage type agree. writeJsonValue
 * serves the context's file, the one member kept as free-form JSON.
 */
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <limits>

namespace orvik {

namespace {

// Plain ASCII ranges, so digits of other scripts do not pass. Both letter cases do.
bool isHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Only the bare 36-character form: no braces, no URN prefix, hyphens where they belong.
std::optional<QUuid> uuidFromText(const QString& text) {
    // QUuid::fromString also takes other spellings, such as braces, and answers a bad text with a
    // null id instead of an error. The form is therefore checked by hand first, and a failure
    // becomes nullopt.
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype index = 0; index < text.size(); ++index) {
        // These positions split the text into groups of 8, 4, 4, 4 and 12 digits.
        const bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen ? text[index] != u'-' : !isHex(text[index]))
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

} // namespace

// Calls itself for array items and object members, so the call depth follows the nesting of the
// value.
void writeJsonValue(CompactJsonWriter& writer, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    // An undefined value has no JSON form of its own and is written as null.
    case QJsonValue::Undefined:
        writer.null();
        return;
    case QJsonValue::Bool:
        writer.boolean(value.toBool());
        return;
    case QJsonValue::Double: {
        constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
        // toInteger returns the given default when the number is not a whole one that fits 64
        // bits. So 3.0 is written as the integer 3, while 2.5 yields the sentinel and goes on to
        // the real branch.
        const qint64 whole = value.toInteger(sentinel);
        // The smallest 64-bit integer is itself the sentinel. The second test recognizes that
        // value and keeps it an integer.
        if (whole != sentinel || value.toDouble() == static_cast<double>(sentinel))
            writer.integer(whole);
        else
            writer.real(value.toDouble());
        return;
    }
    case QJsonValue::String:
        writer.string(QStringView(value.toString()));
        return;
    case QJsonValue::Array: {
        writer.beginArray();
        for (const QJsonValue& item : value.toArray())
            writeJsonValue(writer, item);
        writer.endArray();
        return;
    }
    case QJsonValue::Object: {
        // Held in a local so that begin and end belong to the same object. QJsonObject iterates in
        // key order, so members come out sorted and not in the order they were first written.
        const QJsonObject object = value.toObject();
        writer.beginObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            pluginItemRules::writeKey(writer, it.key());
            writeJsonValue(writer, it.value());
        }
        writer.endObject();
        return;
    }
    }
}

// MARK: - Commands

void PluginCommand::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    // The mode comes first and its key is left out when there is none.
    writer.optionalMember("mode", mode);
    writer.member("id", id);
    writer.member("title", title);
    writer.endObject();
}

QByteArray PluginCommand::toJson() const { return pluginItemRules::compactJson(*this); }

PluginCommand PluginCommand::fromJson(const JsonReader& reader) {
    PluginCommand command;
    command.mode = reader.optionalString(u"mode");
    command.id = reader.string(u"id");
    command.title = reader.string(u"title");
    return command;
}

PluginCommand PluginCommand::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Previewers

void PluginPreviewer::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("storageTypes", storageTypes);
    writer.endObject();
}

QByteArray PluginPreviewer::toJson() const { return pluginItemRules::compactJson(*this); }

PluginPreviewer PluginPreviewer::fromJson(const JsonReader& reader) {
    PluginPreviewer previewer;
    previewer.id = reader.string(u"id");
    previewer.title = reader.string(u"title");
    previewer.storageTypes = reader.strings(u"storageTypes");
    return previewer;
}

PluginPreviewer PluginPreviewer::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Preview input

PluginPreviewInput PluginPreviewInput::fromText(const QString& text, const QString& storageType) {
    PluginPreviewInput input;
    input.text = text;
    // Counts UTF-8 bytes, not characters: "é" counts as 2. validate recounts the same way, so the
    // two must stay in step.
    input.byteCount = text.toUtf8().size();
    // Taken as given. Any storage type but "text" makes validate refuse the input, because a blob
    // may not carry text.
    input.storageType = storageType;
    return input;
}

PluginPreviewInput PluginPreviewInput::fromBytes(const QByteArray& bytes) {
    PluginPreviewInput input;
    // toBase64 pads its output by default, and validate insists on that padding.
    input.base64 = QString::fromLatin1(bytes.toBase64());
    input.byteCount = bytes.size();
    input.storageType = QStringLiteral("blob");
    return input;
}

void PluginPreviewInput::validate() const {
    // A negative count is no smaller input: it is refused as too large.
    if (byteCount < 0 || byteCount > byteLimit)
        throw DatabaseError(QStringLiteral("Plugin previews are limited to 64 KiB of complete data."), 1);
    if (storageType == u"text") {
        // Exactly one payload may be present, and the declared count must equal the real size. The
        // limit tested above on byteCount thereby bounds the text as well.
        if (!text || base64 || byteCount != text->toUtf8().size())
            throw DatabaseError(QStringLiteral("Invalid text preview input."), 1);
        return;
    }
    if (storageType == u"blob") {
        // 87,384 characters are the Base64 form of 64 KiB.
        constexpr qsizetype maximumBase64 = 87'384;
        const auto invalid = [] { return DatabaseError(QStringLiteral("Invalid binary preview input."), 1); };
        // The length is tested before decoding, so an overlong text is not decoded at all. The
        // bound follows from 65,536 bytes filling 21,846 groups of three, the last one padded, at
        // 4 characters each.
        if (text || !base64 || base64->size() > maximumBase64)
            throw invalid();
        // Only the canonical form: no white space, no missing padding, no stray bits in the last
        // character. A character outside Latin-1 turns into "?", which the decoder refuses.
        const std::optional<QByteArray> decoded = decodePluginBase64(base64->toLatin1());
        // A text that decodes is still refused when its size differs from the declared count, for
        // example 3 decoded bytes with a byteCount of 4.
        if (!decoded || decoded->size() != byteCount)
            throw invalid();
        return;
    }
    throw DatabaseError(QStringLiteral("Unsupported preview storage type."), 1);
}

void PluginPreviewInput::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.optionalMember("text", text);
    writer.optionalMember("base64", base64);
    writer.member("byteCount", byteCount);
    writer.member("storageType", storageType);
    writer.endObject();
}

QByteArray PluginPreviewInput::toJson() const { return pluginItemRules::compactJson(*this); }

PluginPreviewInput PluginPreviewInput::fromJson(const JsonReader& reader) {
    PluginPreviewInput input;
    input.text = reader.optionalString(u"text");
    input.base64 = reader.optionalString(u"base64");
    // Stored as read, even when negative or at odds with the payload; validate decides on that.
    input.byteCount = reader.integer(u"byteCount");
    input.storageType = reader.string(u"storageType");
    return input;
}

PluginPreviewInput PluginPreviewInput::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Context

PluginContext PluginContext::withSelection(std::optional<QString> selection, std::optional<PluginCellSelection> cell) {
    // The other members stay empty, so the JSON of this context holds at most "selection" and
    // "cell".
    PluginContext context;
    context.selection = std::move(selection);
    context.cell = std::move(cell);
    return context;
}

void PluginContext::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.optionalMember("permissionRevision", permissionRevision);
    writer.optionalMember("grid", grid);
    writer.optionalMember("value", value);
    // The file is a raw JSON object and not a record with its own writeJson, hence the detour
    // through writeJsonValue. Its keys are sorted and its whole numbers lose any fraction part on
    // the way.
    if (file) {
        writer.key("file");
        writeJsonValue(writer, *file);
    }
    writer.optionalMember("clipboard", clipboard);
    writer.optionalMember("table", table);
    writer.optionalMember("selection", selection);
    writer.optionalMember("cell", cell);
    writer.endObject();
}

QByteArray PluginContext::toJson() const { return pluginItemRules::compactJson(*this); }

PluginContext PluginContext::fromJson(const JsonReader& reader) {
    PluginContext context;
    context.permissionRevision = reader.optionalInteger(u"permissionRevision");
    if (const std::optional<JsonReader> grid = reader.optionalObject(u"grid"))
        context.grid = PluginQueryResult::fromJson(*grid);
    if (const std::optional<JsonReader> value = reader.optionalObject(u"value"))
        context.value = PluginSQLValue::fromJson(*value);
    // Kept as the plain object without looking at its members, whereas grid, value and cell are
    // read by their own record types.
    if (const std::optional<JsonReader> file = reader.optionalObject(u"file"))
        context.file = file->object();
    context.clipboard = reader.optionalString(u"clipboard");
    context.table = reader.optionalString(u"table");
    context.selection = reader.optionalString(u"selection");
    if (const std::optional<JsonReader> cell = reader.optionalObject(u"cell"))
        context.cell = PluginCellSelection::fromJson(*cell);
    return context;
}

PluginContext PluginContext::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Output

void PluginOutput::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("title", title);
    writer.member("text", text);
    if (tree) {
        writer.key("tree");
        PreviewTreeNode::writeJson(writer, *tree);
    }
    if (publicationID)
        writer.member("publicationID", publicationID->toString(QUuid::WithoutBraces).toUpper());
    writer.endObject();
}

QByteArray PluginOutput::toJson() const { return pluginItemRules::compactJson(*this); }

PluginOutput PluginOutput::fromJson(const JsonReader& reader) {
    PluginOutput output;
    output.title = reader.string(u"title");
    output.text = reader.string(u"text");
    if (const std::optional<QJsonArray> tree = reader.optionalArray(u"tree"))
        output.tree = PreviewTreeNode::fromJson(*tree);
    // A missing id leaves the member empty, but one that is present and malformed fails the whole
    // read instead of being dropped.
    if (const std::optional<QString> id = reader.optionalString(u"publicationID")) {
        output.publicationID = uuidFromText(*id);
        if (!output.publicationID)
            throw JsonError(QStringLiteral("Expected a UUID at \"publicationID\"."));
    }
    return output;
}

PluginOutput PluginOutput::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
