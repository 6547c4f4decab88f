#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QJsonArray>

namespace orvik {

void PreviewTreeNode::validate(const QList<PreviewTreeNode>&) {}

QList<PreviewTreeNode> PreviewTreeNode::json(const QJsonValue&) {
    return {};
}

QByteArray PreviewTreeNode::toJson(const QList<PreviewTreeNode>&) {
    return QByteArrayLiteral("[]");
}

QList<PreviewTreeNode> PreviewTreeNode::fromJson(const QJsonArray&) {
    return {};
}

} // namespace orvik
