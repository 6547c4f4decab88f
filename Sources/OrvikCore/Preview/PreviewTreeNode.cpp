/*
 * Builds, checks, writes and reads bounded outline trees. json() turns a parsed JSON value into a
 * tree cut to fit its limits, while validate() takes a finished tree and throws when a limit is
 * broken, so one path shortens and the other refuses. toJson() and writeJson() share one recursive
 * writer, which validate() also uses to measure the tree. fromJson() checks keys and types alone,
 * so a caller reading a tree from outside has to run validate() on the result to have the bounds
 * applied.
 */
#include "OrvikCore/Preview/PreviewTreeNode.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

// Bounds of a tree that comes from outside.
constexpr int maximumNodes = 500;
// Roots are at depth 0, so a tree may be 33 levels tall.
constexpr int maximumDepth = 32;
constexpr qsizetype maximumIdBytes = 160;
constexpr qsizetype maximumLabelBytes = 512;
constexpr qsizetype maximumValueBytes = 2048;
constexpr qsizetype maximumJsonBytes = 131'072;

// Bounds of the tree of a JSON value.
constexpr int jsonNodeLimit = 450;
constexpr int jsonChildDepth = 23; // containers at this depth or above get children
// Counted in grapheme clusters, so a cut text can still hold more UTF-16 units than this.
constexpr qsizetype jsonLabelCharacters = 100;
constexpr qsizetype jsonValueCharacters = 120;

QString boundsSentence() { return QStringLiteral("Tree exceeds node/depth/text bounds or has duplicate IDs."); }

// Running state of one check. The same instance has to visit the roots in turn, because the node
// count and the ids cover the whole tree; a fresh one per root would let an id repeat between
// roots.
struct Validation {
    int nodes = 0;
    QSet<QString> ids;

    // False at the first node that breaks a bound.
    bool visit(const PreviewTreeNode& node, int depth) {
        // Tested before the children are entered, so it also bounds the recursion. The 500th node
        // passes and the 501st fails.
        if (++nodes > maximumNodes || depth > maximumDepth)
            return false;
        if (ids.contains(node.id))
            return false;
        ids.insert(node.id);
        // Sizes are UTF-8 bytes, not QString units: an id of 160 "é" characters has 160 units but
        // 320 bytes, and fails.
        const qsizetype idBytes = node.id.toUtf8().size();
        if (idBytes == 0 || idBytes > maximumIdBytes || node.label.toUtf8().size() > maximumLabelBytes ||
            node.value.toUtf8().size() > maximumValueBytes)
            return false;
        if (node.children)
            for (const PreviewTreeNode& child : *node.children)
                if (!visit(child, depth + 1))
                    return false;
        return true;
    }
};

// A leaf gets no "children" key, while a node with a present but empty list gets an empty array,
// so the two stay distinct when the text is read back.
void writeNodes(CompactJsonWriter& writer, const QList<PreviewTreeNode>& nodes) {
    writer.beginArray();
    for (const PreviewTreeNode& node : nodes) {
        writer.beginObject();
        writer.member("id", node.id);
        writer.member("label", node.label);
        writer.member("value", node.value);
        if (node.children) {
            writer.key("children");
            writeNodes(writer, *node.children);
        }
        writer.endObject();
    }
    writer.endArray();
}

// The path grows with the recursion so that an error names the exact place: the second child of
// the first root is "[0].children[1]".
QList<PreviewTreeNode> read(const QJsonArray& array, const QString& path) {
    QList<PreviewTreeNode> nodes;
    nodes.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString place = QStringLiteral("%1[%2]").arg(path).arg(i);
        const QJsonValue item = array.at(i);
        if (!item.isObject())
            throw JsonError(QStringLiteral("Expected an object at \u201c%1\u201d.").arg(place));
        const JsonReader reader(item.toObject(), place);
        PreviewTreeNode node;
        node.id = reader.string(u"id");
        node.label = reader.string(u"label");
        node.value = reader.string(u"value");
        if (const std::optional<QJsonArray> children = reader.optionalArray(u"children"))
            node.children = read(*children, place + QStringLiteral(".children"));
        nodes.append(std::move(node));
    }
    return nodes;
}

// The first `count` user-perceived characters (grapheme clusters). A cluster is looked for only
// in a bounded window, so a pathological run of combining marks is cut inside the window.
QString prefixCharacters(const QString& text, qsizetype count) {
    // A cluster takes at least one UTF-16 unit, so a text of no more than `count` units needs no
    // search.
    if (text.size() <= count)
        return text;
    // For 100 characters the window is 1,664 units.
    const qsizetype window = std::min<qsizetype>(text.size(), count * 16 + 64);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), window);
    qsizetype end = 0;
    for (qsizetype made = 0; made < count; ++made) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text.left(window);
        end = next;
    }
    return text.left(end);
}

// Plain text order of keys: by Unicode scalar values (UTF-16 units with surrogates moved last).
bool scalarLess(const QString& a, const QString& b) {
    // Units from 0xE000 move down and surrogates move above them. U+FFFD ranks 0xF7FD and the
    // surrogate 0xD83D ranks 0xF83D, so U+1F600 sorts after U+FFFD, as its code point demands.
    const auto rank = [](char16_t c) -> char16_t {
        if (c >= 0xD800)
            return c >= 0xE000 ? static_cast<char16_t>(c - 0x800) : static_cast<char16_t>(c + 0x2000);
        return c;
    };
    return std::lexicographical_compare(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                                        [&](QChar x, QChar y) { return rank(x.unicode()) < rank(y.unicode()); });
}

QString numberText(const QJsonValue& value) {
    // Printed from the integer, since a detour through double would round values beyond 2^53 such
    // as 9007199254740993.
    if (value.toVariant().metaType().id() == QMetaType::LongLong)
        return QString::number(value.toInteger());
    const double number = value.toDouble();
    constexpr double exactLimit = 9'007'199'254'740'992.0; // 2^53
    // A whole number held as a double is shown without fraction or exponent. The limit also keeps
    // the cast to qint64 in range.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= exactLimit)
        return QString::number(static_cast<qint64>(number));
    return formatRealText(number);
}

// Numbers nodes in the order they are entered, parent before children. The one counter supplies
// the ids, starting at "1", and measures the tree against its node limit.
struct JsonTreeBuilder {
    int counter = 0;

    PreviewTreeNode visit(const QJsonValue& value, const QString& label, int depth) {
        ++counter;
        PreviewTreeNode node;
        node.id = QString::number(counter);
        node.label = prefixCharacters(label, jsonLabelCharacters);
        switch (value.type()) {
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            QList<PreviewTreeNode> children;
            if (depth <= jsonChildDepth && !object.isEmpty()) {
                QStringList keys = object.keys();
                std::sort(keys.begin(), keys.end(), scalarLess);
                for (const QString& key : keys) {
                    if (counter > jsonNodeLimit - 1)
                        break;
                    children.append(visit(object.value(key), key, depth + 1));
                }
            }
            // The text gives the true member count, not the number of children kept. It has to be
            // set before finish, which appends to it.
            node.value = QStringLiteral("Object \u00b7 %1 keys").arg(object.size());
            finish(node, std::move(children), object.size());
            break;
        }
        case QJsonValue::Array: {
            const QJsonArray array = value.toArray();
            QList<PreviewTreeNode> children;
            if (depth <= jsonChildDepth)
                for (qsizetype i = 0; i < array.size() && counter <= jsonNodeLimit - 1; ++i)
                    children.append(visit(array.at(i), QStringLiteral("[%1]").arg(i), depth + 1));
            node.value = QStringLiteral("Array \u00b7 %1 items").arg(array.size());
            finish(node, std::move(children), array.size());
            break;
        }
        case QJsonValue::Bool:
            node.value = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case QJsonValue::Double:
            node.value = prefixCharacters(numberText(value), jsonValueCharacters);
            break;
        case QJsonValue::String:
            node.value = prefixCharacters(value.toString(), jsonValueCharacters);
            break;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            node.value = QStringLiteral("null");
            break;
        }
        return node;
    }

    // Marks a container whose children were cut by the node limit or by depth. A root object with
    // 600 scalar members keeps 449 of them, since the root is a node too, and reads "Object · 600
    // keys · limited". An empty container stays a leaf without the mark.
    static void finish(PreviewTreeNode& node, QList<PreviewTreeNode> children, qsizetype members) {
        if (children.size() < members)
            node.value += QStringLiteral(" \u00b7 limited");
        if (!children.isEmpty())
            node.children = std::move(children);
    }
};

} // namespace

void PreviewTreeNode::validate(const QList<PreviewTreeNode>& roots) {
    Validation validation;
    for (const PreviewTreeNode& root : roots)
        if (!validation.visit(root, 0))
            throw DatabaseError(boundsSentence(), 1);
    // Measured after the walk, which has by then bounded how many texts are written and how long
    // they are.
    if (toJson(roots).size() > maximumJsonBytes)
        throw DatabaseError(QStringLiteral("Tree exceeds 128 KiB."), 1);
}

QList<PreviewTreeNode> PreviewTreeNode::json(const QJsonValue& value) {
    JsonTreeBuilder builder;
    return {builder.visit(value, QStringLiteral("$"), 0)};
}

QByteArray PreviewTreeNode::toJson(const QList<PreviewTreeNode>& roots) {
    CompactJsonWriter writer;
    writeNodes(writer, roots);
    return writer.take();
}

void PreviewTreeNode::writeJson(CompactJsonWriter& writer, const QList<PreviewTreeNode>& roots) {
    writeNodes(writer, roots);
}

QList<PreviewTreeNode> PreviewTreeNode::fromJson(const QJsonArray& roots) {
    return read(roots, QString());
}

} // namespace orvik
