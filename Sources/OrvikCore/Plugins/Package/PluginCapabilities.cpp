/*
 * Packs a file or bytes in memory into an input record for plugins, converts that record to and
 * from JSON, and gives the wording for permission keys. read() and fromBytes() both derive the
 * base64, count and text from the same bytes and finish with validate(). fromJsonObject() does not
 * validate, so its caller must do so before relying on the fields agreeing with each other.
 */
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonValue>

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace orvik {

namespace {

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

std::optional<QString> utf8Text(const QByteArray& bytes) {
    // Without this check, fromUtf8 would put replacement characters in place of malformed bytes
    // and binary data would pass for text.
    if (!isStrictUtf8(bytes))
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

} // namespace

PluginFileInput PluginFileInput::read(const QString& path, const CancellationToken& token) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, as the file type is not known yet. O_CLOEXEC keeps
    // the descriptor out of programs started later.
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid())
        throw refusal(pluginFileInputMessages::notRegularReadable);
    struct stat info {};
    // The status comes from the open descriptor, not the path, so it describes the very file that
    // is read even if the path is replaced meanwhile. A file of exactly byteLimit bytes passes.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > byteLimit)
        throw refusal(pluginFileInputMessages::notRegularOrTooLarge);
    const QByteArray bytes = readUpTo(fd.get(), byteLimit, path);
    token.throwIfCancelled();
    // A file that grew past the limit since its status was read fails validation here.
    PluginFileInput input;
    // Dropping the folders is needed for validate(), which refuses a name containing a slash.
    input.name = QFileInfo(path).fileName();
    input.base64 = QString::fromLatin1(encodePluginBase64(bytes));
    input.byteCount = bytes.size();
    input.text = utf8Text(bytes);
    input.validate();
    return input;
}

PluginFileInput PluginFileInput::fromBytes(const QString& name, const QByteArray& bytes) {
    PluginFileInput input;
    // Taken as given, unlike in read(): passing a path with a slash makes validate() throw.
    input.name = name;
    input.base64 = QString::fromLatin1(encodePluginBase64(bytes));
    input.byteCount = bytes.size();
    input.text = utf8Text(bytes);
    input.validate();
    return input;
}

void PluginFileInput::validate() const {
    const QByteArray nameBytes = name.toUtf8();
    const bool nameValid = !nameBytes.isEmpty() && nameBytes.size() <= nameByteLimit && !nameBytes.contains('/') &&
                           !nameBytes.contains('\0');
    // The length of the base64 text is limited before decoding, so oversized text is never
    // decoded.
    if (!nameValid || byteCount < 0 || byteCount > byteLimit || base64.size() > base64Limit)
        throw refusal(pluginFileInputMessages::invalid);
    const QByteArray encoded = base64.toUtf8();
    const std::optional<QByteArray> bytes = decodePluginBase64(encoded);
    // Encoding again demands the one canonical spelling: in standard base64, a lenient decoder
    // reads both "QQ==" and "QR==" as the byte "A", but only "QQ==" is what encoding produces.
    if (!bytes || bytes->size() != byteCount || encodePluginBase64(*bytes) != encoded)
        throw refusal(pluginFileInputMessages::invalid);
    // Compares optionals, so presence counts too: text must be absent for bytes that are not
    // UTF-8, and may not be missing for bytes that are.
    if (utf8Text(*bytes) != text)
        throw refusal(pluginFileInputMessages::invalid);
}

QJsonObject PluginFileInput::toJsonObject() const {
    QJsonObject object{{QStringLiteral("name"), name},
                       {QStringLiteral("base64"), base64},
                       {QStringLiteral("byteCount"), static_cast<qint64>(byteCount)}};
    // The key is left out, not written as null, when the bytes are not text.
    if (text)
        object.insert(QStringLiteral("text"), *text);
    return object;
}

PluginFileInput PluginFileInput::fromJsonObject(const QJsonObject& object) {
    const JsonReader reader(object, QStringLiteral("file"));
    PluginFileInput input;
    input.name = reader.string(u"name");
    input.base64 = reader.string(u"base64");
    input.byteCount = reader.integer(u"byteCount");
    input.text = reader.optionalString(u"text");
    return input;
}

QString PluginPermissions::describe(const QString& key) {
    static const std::pair<const char*, const char*> texts[] = {
        {"database.read", "Read the current database"},
        {"database.write", "Modify database contents after unlock and confirmation"},
        {"schema.read", "Read database structure"},
        {"database.events", "Observe changes during explicit execution"},
        {"selection.read", "Read the captured selection"},
        {"clipboard.read", "Read clipboard text only when you choose Share Clipboard"},
        {"clipboard.write", "Copy reviewed results only when you choose Copy Result"},
        {"file.readSelected", "Read only files you explicitly attach"},
        {"file.writeSelected", "Save reviewed results only to your chosen file"},
        {"storage", "Store bounded local plugin preferences"},
    };
    for (const auto& [permission, text] : texts) {
        if (key == QLatin1String(permission))
            return QString::fromUtf8(text);
    }
    // A key without a wording is shown as it stands, so an unknown permission stays visible
    // instead of turning into an empty line.
    return key;
}

} // namespace orvik
