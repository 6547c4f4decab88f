/*
 * Reads an XML text event by event and hands start tags, end tags and text to a receiver, which
 * turns them into indented lines. Text is held back until the next tag, because the reader may
 * deliver one run in several pieces, and is written out before that tag. Broken limits, refused
 * events and cancellation all set one flag that is never cleared: it stops the loop and the lines
 * are dropped.
 */
#include "OrvikCore/Preview/XmlOutline.h"

#include "OrvikCore/Foundation/Cancellation.h"

#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <utility>
#include <vector>

namespace orvik::XmlOutline {

namespace {

// Counts the bytes without encoding the text: U+00E9 followed by U+20AC gives 2 + 3 = 5. A
// surrogate pair is two units but four bytes; a surrogate without its partner counts as three.
std::int64_t utf8Length(QStringView text) {
    std::int64_t bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80)
            bytes += 1;
        else if (unit < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else
            bytes += 3;
    }
    return bytes;
}

QString indentation(int levels) {
    return QString(std::max(levels, 0) * 2, u' ');
}

// The receiver of the parser's events.
class Receiver {
public:
    // The token is taken once, here, so the receiver must be made within the task whose
    // cancellation it is to follow.
    Receiver() : token_(CancellationToken::current()) {}

    // The number of elements now open; it must be back at zero when the document ends.
    int depth = 0;
    std::int64_t nodes = 0;
    std::int64_t size = 0;
    bool failed = false;
    std::optional<QString> root;
    QStringList lines;
    QString pending;

    void start(const QString& name, const QXmlStreamAttributes& attributes) {
        // Waiting text belongs to the enclosing element, so it is written before the depth grows.
        flush();
        if (failed)
            return;
        if (!root)
            root = name;
        ++depth;
        ++nodes;
        if (depth > Limits::nesting || nodes > Limits::elements) {
            failed = true;
            return;
        }
        // Sorted by name, so documents that differ only in the order of attributes give the same
        // lines.
        std::vector<std::pair<QString, QString>> sorted;
        sorted.reserve(static_cast<std::size_t>(attributes.size()));
        for (const QXmlStreamAttribute& attribute : attributes)
            sorted.emplace_back(attribute.qualifiedName().toString(), attribute.value().toString());
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QString line = indentation(depth - 1) + u'<' + name;
        for (const auto& [attributeName, value] : sorted)
            line += u' ' + attributeName + u'=' + quoted(value);
        line += u'>';
        keep(std::move(line));
    }

    void end(const QString& name) {
        flush();
        if (failed)
            return;
        // Lowered after the flush and before the line is made. For a root element holding only
        // text, the text is indented by two spaces at depth 1 and both tags by none.
        --depth;
        keep(indentation(depth) + QStringLiteral("</") + name + u'>');
    }

    void characters(QStringView text) {
        pending += text;
        // White space counts too, as the text is trimmed only when it is flushed.
        pendingSize_ += utf8Length(text);
        if (pendingSize_ > Limits::pendingBytes)
            failed = true;
    }

    bool cancelled() const { return token_.isCancelled(); }

private:
    void keep(QString line) {
        // The line feeds that join the lines later are not part of this sum.
        size += utf8Length(line);
        if (size > Limits::lineBytes || cancelled()) {
            failed = true;
            return;
        }
        lines.append(std::move(line));
    }

    void flush() {
        const QString text = pending.trimmed();
        pending.clear();
        pendingSize_ = 0;
        if (!text.isEmpty())
            keep(indentation(depth) + text);
    }

    CancellationToken token_;
    std::int64_t pendingSize_ = 0;
};

QString hex(char16_t unit) {
    return QStringLiteral("\\u{") + QString::number(static_cast<uint>(unit), 16).toUpper() + u'}';
}

} // namespace

QString quoted(QStringView value) {
    QString result;
    result.reserve(value.size() + 2);
    result += u'"';
    for (const QChar c : value) {
        const char16_t unit = c.unicode();
        switch (unit) {
        case u'"':
            result += u"\\\"";
            break;
        case u'\\':
            result += u"\\\\";
            break;
        case u'\t':
            result += u"\\t";
            break;
        case u'\n':
            result += u"\\n";
            break;
        case u'\r':
            result += u"\\r";
            break;
        case u'\0':
            result += u"\\0";
            break;
        // Surrogates are copied one unit at a time in their order, so pairs stay whole.
        default:
            if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029)
                result += hex(unit);
            else
                result += c;
        }
    }
    result += u'"';
    return result;
}

std::optional<Outline> outline(QStringView document) {
    Receiver receiver;
    // Given as text, the reader keeps to it and ignores any encoding the declaration names.
    QXmlStreamReader reader(document.toString());
    // Names keep their prefix as written, and a prefix that was never declared is no error.
    reader.setNamespaceProcessing(false);
    while (!receiver.failed && !reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            receiver.start(reader.qualifiedName().toString(), reader.attributes());
            break;
        case QXmlStreamReader::EndElement:
            receiver.end(reader.qualifiedName().toString());
            break;
        case QXmlStreamReader::Characters:
            receiver.characters(reader.text());
            break;
        // Predefined entities such as &amp; arrive as characters and do not end up here.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            receiver.failed = true;
            break;
        default:
            break;
        }
        if (receiver.cancelled())
            receiver.failed = true;
    }
    // A text without any element has no root and so gives nothing.
    if (receiver.failed || reader.hasError() || receiver.depth != 0 || !receiver.root)
        return std::nullopt;
    return Outline{*receiver.root, receiver.lines.join(u'\n')};
}

} // namespace orvik::XmlOutline
