#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace orvik {

class CompactJsonWriter;

// One node of a bounded outline: the JSON tree of a cell value, or a tree a plugin returns.
struct PreviewTreeNode {
    QString id;    // unique within one tree (all roots together)
    QString label; // shown first on the node's line
    QString value; // shown after the label
    std::optional<QList<PreviewTreeNode>> children; // absent for a leaf

    // Checks a tree that comes from outside: at most 500 nodes, depth at most 32, ids of 1 to
    // 160 UTF-8 bytes and unique, labels at most 512 and values at most 2,048 UTF-8 bytes, and at
    // most 128 KiB as compact JSON. Throws DatabaseError (code 1).
    static void validate(const QList<PreviewTreeNode>& roots);

    // The tree of a parsed JSON value: one root labelled "$", at most 450 nodes, children down to
    // depth 24, labels cut to 100 and values to 120 characters; cut containers say " · limited".
    static QList<PreviewTreeNode> json(const QJsonValue& value);

    // JSON form: {"id","label","value"[,"children"]}, keys in that order.
    static QByteArray toJson(const QList<PreviewTreeNode>& roots); // compact
    // Writes the trees as toJson does, into a larger document.
    static void writeJson(CompactJsonWriter& writer, const QList<PreviewTreeNode>& roots);
    // Reads that form; throws JsonError when a required key is missing or has the wrong type.
    static QList<PreviewTreeNode> fromJson(const QJsonArray& roots);

    friend bool operator==(const PreviewTreeNode&, const PreviewTreeNode&) = default;
};

} // namespace orvik
