// Feeds arbitrary bytes as a package's "manifest.json" through decoding, validation and the
// digest. Every refusal must be a JSON decoding error or one of the manifest's own sentences; an
// accepted manifest must pass validation again after its compact form is read back, and that form
// must be stable; the digest must be the lowercase SHA-256 of the stored bytes and the entry.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"

#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::isLowerHex;
using orvik::fuzz::require;

namespace {

const QByteArray entry = "export function run() { return 1; }\n";

bool isManifestSentence(const QString& sentence) {
    using namespace pluginManifestMessages;
    for (const char* fixed : {invalidIdentifier, invalidName, invalidVersion, unknownCategory, invalidEntry, unsupportedPermission})
        if (sentence == QString::fromUtf8(fixed))
            return true;
    const QString prefix = QString::fromUtf8(unsupportedApiVersionPrefix);
    if (!sentence.startsWith(prefix) || !sentence.endsWith(u'.'))
        return false;
    const QString number = sentence.mid(prefix.size(), sentence.size() - prefix.size() - 1);
    bool ok = false;
    return number.toLongLong(&ok) != 1 && ok && QString::number(number.toLongLong()) == number;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    PluginPackage package;
    try {
        package = PluginPackage::fromContents(bytes, entry);
    } catch (const JsonError&) {
        return 0;
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "a refusal with another code");
        require(isManifestSentence(error.detail()), "a refusal that is not one of the manifest's sentences");
        return 0;
    }

    require(package.digest.size() == 64 && isLowerHex(package.digest), "the digest is not 64 lowercase hex digits");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(bytes);
    hash.addData(entry);
    require(package.digest == QString::fromLatin1(hash.result().toHex()), "the digest is not that of the stored bytes");
    require(package.source == QString::fromUtf8(entry), "the source differs from the entry");

    const QByteArray compact = package.manifest.toJson();
    try {
        const PluginManifest again = PluginManifest::fromJson(compact);
        require(again == package.manifest, "the compact form reads back otherwise");
        require(again.toJson() == compact, "the compact form is not stable");
        again.validate();
        const PluginPackage rewritten = PluginPackage::fromContents(compact, entry);
        require(rewritten.digest == PluginPackage::digestOf(compact, entry), "the rewritten package has another digest");
        require((rewritten.digest == package.digest) == (compact == bytes), "the digest ignores a byte change");
    } catch (const std::exception&) {
        require(false, "the compact form of an accepted manifest is refused");
    }
    return 0;
}
