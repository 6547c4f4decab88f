/*
 * Checks that PluginPreviewInput::validate() accepts only input whose storage type, payload and
 * byte count agree, and that toJson() writes the present keys in a fixed order. Consistent inputs
 * come from fromText() and fromBytes(), while contradictory ones are assembled field by field
 * through make().
 */
#include "OrvikCore/Plugins/Package/PluginPreview.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

// Gives std::nullopt for accepted input and the error's detail otherwise. The code check does not
// end the function, so a wrong code is reported along with the sentence.
std::optional<QString> refusal(const PluginPreviewInput& input) {
    try {
        input.validate();
        return std::nullopt;
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
}

// Bypasses the factories, so payload, count and type can contradict each other.
PluginPreviewInput make(std::optional<QString> text, std::optional<QString> base64, std::int64_t byteCount,
                        const char* storageType) {
    PluginPreviewInput input;
    input.text = std::move(text);
    input.base64 = std::move(base64);
    input.byteCount = byteCount;
    input.storageType = QString::fromUtf8(storageType);
    return input;
}

} // namespace

TEST(PluginPreviewInput, ValidateAcceptsOnlyWholeConsistentInput) {
    // The size limit is checked before the storage type, so 65,537 bytes of "real" report this
    // sentence. A negative count reports it too.
    const QString limit = QStringLiteral("Plugin previews are limited to 64 KiB of complete data.");
    const QString badText = QStringLiteral("Invalid text preview input.");
    // Only canonical Base64 passes. "YQ==" encodes "a"; "YR==" would decode to the same byte but
    // leaves a non-zero bit in the unused positions. The URL alphabet, a line break and absent
    // padding are refused although the counts fit.
    const QString badBlob = QStringLiteral("Invalid binary preview input.");
    const QString unsupported = QStringLiteral("Unsupported preview storage type.");
    const QByteArray full(65'536, '\x5a');
    const QString fullBase64 = QString::fromLatin1(full.toBase64());
    // 65,536 bytes make 21,846 groups of up to three bytes, and each group takes four characters.
    ASSERT_EQ(fullBase64.size(), 87'384);
    struct Case {
        const char* name;
        PluginPreviewInput input;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"text", PluginPreviewInput::fromText(QStringLiteral("h\u00e9llo"), QStringLiteral("text")), std::nullopt},
        {"empty text", PluginPreviewInput::fromText(QString(), QStringLiteral("text")), std::nullopt},
        {"64 KiB of text", PluginPreviewInput::fromText(QString(65'536, u'a'), QStringLiteral("text")), std::nullopt},
        {"64 KiB + 1 of text", PluginPreviewInput::fromText(QString(65'537, u'a'), QStringLiteral("text")), limit},
        {"text counted in UTF-16 units", make(QStringLiteral("h\u00e9llo"), std::nullopt, 5, "text"), badText},
        {"text without text", make(std::nullopt, std::nullopt, 0, "text"), badText},
        {"text with Base64", make(QStringLiteral("a"), QStringLiteral("YQ=="), 1, "text"), badText},
        {"bytes", PluginPreviewInput::fromBytes(QByteArray("\x00\xff\x10", 3)), std::nullopt},
        {"no bytes", PluginPreviewInput::fromBytes(QByteArray()), std::nullopt},
        {"64 KiB of bytes", PluginPreviewInput::fromBytes(full), std::nullopt},
        {"64 KiB + 1 of bytes", PluginPreviewInput::fromBytes(full + 'x'), limit},
        {"limit before storage type", make(std::nullopt, std::nullopt, 65'537, "real"), limit},
        {"Base64 too long", make(std::nullopt, fullBase64 + QStringLiteral("===="), 65'536, "blob"), badBlob},
        {"wrong byte count", make(std::nullopt, QStringLiteral("YWJj"), 4, "blob"), badBlob},
        {"negative byte count", make(std::nullopt, QString(), -1, "blob"), limit},
        {"missing padding", make(std::nullopt, QStringLiteral("YQ"), 1, "blob"), badBlob},
        {"line break", make(std::nullopt, QStringLiteral("YW\nJj"), 3, "blob"), badBlob},
        {"URL alphabet", make(std::nullopt, QStringLiteral("-_-_"), 3, "blob"), badBlob},
        {"stray bits", make(std::nullopt, QStringLiteral("YR=="), 1, "blob"), badBlob},
        {"not Latin-1", make(std::nullopt, QStringLiteral("YW\u0142j"), 3, "blob"), badBlob},
        {"blob without Base64", make(std::nullopt, std::nullopt, 0, "blob"), badBlob},
        {"blob with text", make(QStringLiteral("abc"), QStringLiteral("YWJj"), 3, "blob"), badBlob},
        {"integer storage", make(QStringLiteral("1"), std::nullopt, 1, "integer"), unsupported},
        {"upper-case storage type", make(QStringLiteral("1"), std::nullopt, 1, "TEXT"), unsupported},
        {"empty storage type", make(QStringLiteral("1"), std::nullopt, 1, ""), unsupported},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.input), c.expected) << c.name;
}

TEST(PluginPreviewInput, JsonWritesPresentKeysInOrder) {
    EXPECT_EQ(PluginPreviewInput::fromText(QStringLiteral("a/\"\u00e9"), QStringLiteral("text")).toJson(),
              QByteArray("{\"text\":\"a\\/\\\"\xc3\xa9\",\"byteCount\":5,\"storageType\":\"text\"}"));
    EXPECT_EQ(PluginPreviewInput::fromBytes(QByteArray("abc")).toJson(),
              QByteArray(R"({"base64":"YWJj","byteCount":3,"storageType":"blob"})"));
}
