/*
 * Turns a cell's bytes into readable text, either canonical property list XML or an outline of
 * other XML, and gives an empty result for unsuitable input. text() chooses the route from the
 * leading bytes: the binary magic leads through the structural check to plistXml(), while other
 * input must decode as UTF-8 and start with '<' after whitespace. XML is outlined first, and its
 * root name decides whether a property list reading is tried. No state is kept between calls.
 */
#include "OrvikCore/Preview/StructuredCellPreview.h"

#include "OrvikCore/Preview/PropertyList.h"
#include "OrvikCore/Preview/XmlOutline.h"

#include <QStringDecoder>

namespace orvik::StructuredCellPreview {

namespace {

constexpr qsizetype maximumTextInput = 65536;
constexpr char binaryPlistMagic[] = "bplist00";

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding runs when the result converts to QString, so hasError() means something only after
    // this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<Text> propertyList(const QByteArray& bytes) {
    auto xml = plistXml(bytes);
    if (!xml)
        return std::nullopt;
    return Text{QStringLiteral("Property List"), std::move(*xml)};
}

} // namespace

std::optional<Text> text(const QByteArray& bytes) {
    // Exactly 65536 bytes still pass; 65537 are refused before any decoding.
    if (bytes.size() > maximumTextInput)
        return std::nullopt;
    if (bytes.startsWith(binaryPlistMagic)) {
        if (!safeBinaryPlist(bytes))
            return std::nullopt;
        return propertyList(bytes);
    }
    const auto decoded = strictUtf8(bytes);
    if (!decoded || !decoded->trimmed().startsWith(u'<'))
        return std::nullopt;
    QString remaining = *decoded;
    // Removal precedes the search below, so a standard property list passes while any other
    // document type is refused.
    remaining.remove(QLatin1String(PropertyList::standardDoctype));
    // No document type or entity declaration ever reaches the parser.
    if (remaining.contains(QLatin1String("<!DOCTYPE"), Qt::CaseInsensitive)
        || remaining.contains(QLatin1String("<!ENTITY"), Qt::CaseInsensitive))
        return std::nullopt;
    const auto outline = XmlOutline::outline(remaining);
    if (!outline)
        return std::nullopt;
    if (outline->root == u"plist") {
        // A plist root that cannot be read or rewritten is no failure: control falls through to
        // the outline.
        if (auto list = propertyList(remaining.toUtf8()))
            return list;
    }
    return Text{QStringLiteral("XML Outline"), outline->text};
}

bool safeBinaryPlist(const QByteArray& bytes) {
    return PropertyList::safeBinaryPlist(bytes);
}

std::optional<QString> plistXml(const QByteArray& bytes) {
    std::optional<PropertyList::Value> value;
    if (bytes.startsWith(binaryPlistMagic)) {
        if (!PropertyList::safeBinaryPlist(bytes))
            return std::nullopt;
        value = PropertyList::readBinary(bytes);
    } else {
        // writeXml keeps to the same limit, so its output always passes this test when fed back
        // in.
        if (bytes.size() > PropertyList::Limits::output)
            return std::nullopt;
        const auto decoded = strictUtf8(bytes);
        if (!decoded)
            return std::nullopt;
        value = PropertyList::readXml(*decoded);
    }
    if (!value)
        return std::nullopt;
    const auto xml = PropertyList::writeXml(*value);
    if (!xml)
        return std::nullopt;
    // The writer refuses every character that UTF-8 cannot carry, so this decodes exactly.
    return QString::fromUtf8(*xml);
}

std::optional<QString> xmlOutline(const QByteArray& utf8, QString* root) {
    const auto decoded = strictUtf8(utf8);
    if (!decoded)
        return std::nullopt;
    auto outline = XmlOutline::outline(*decoded);
    if (!outline)
        return std::nullopt;
    // Written only on success; a caller's string is untouched after a refusal.
    if (root)
        *root = outline->root;
    return std::move(outline->text);
}

} // namespace orvik::StructuredCellPreview
