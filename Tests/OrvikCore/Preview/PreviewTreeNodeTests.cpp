/*
 * Pins down how preview trees are validated, written as JSON, read back and built from arbitrary
 * JSON values. Hand-built trees from leaf, flat and chain go through refusal, which turns the
 * exception of validate into a value that a table of cases can compare. Trees built by json are
 * checked for their IDs, labels, summaries and the points where building stops. The two kinds of
 * limit act differently: validate refuses a tree that is too large, while json cuts it and marks
 * the cut container as limited.
 */
#include "OrvikCore/Preview/PreviewTreeNode.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "Support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using namespace orvik;

namespace {

// One sentence covers node count, depth, text length, empty IDs and duplicates, so a match does
// not tell which bound was hit. A refused case should therefore break a single bound and stay
// within the others.
const QString boundsSentence = QStringLiteral("Tree exceeds node/depth/text bounds or has duplicate IDs.");

// Leaves children as nullopt, which is not the same as an empty list: toJson writes a children key
// for an empty list and none for nullopt.
PreviewTreeNode leaf(const QString& id, const QString& label = QStringLiteral("l"),
                     const QString& value = QStringLiteral("v")) {
    return PreviewTreeNode{id, label, value, std::nullopt};
}

// `count` roots with the ids "n1" … "n<count>".
QList<PreviewTreeNode> flat(int count) {
    QList<PreviewTreeNode> roots;
    for (int i = 1; i <= count; ++i)
        roots.append(leaf(QStringLiteral("n%1").arg(i)));
    return roots;
}

// One chain of `length` nodes: each node is the only child of the one before.
QList<PreviewTreeNode> chain(int length) {
    // Children are held by value, so the chain grows from its deepest node upward. chain(3) starts
    // with c3, wraps it in c2, then in c1, and returns c1 as the sole root.
    PreviewTreeNode node = leaf(QStringLiteral("c%1").arg(length));
    for (int i = length - 1; i >= 1; --i)
        node = PreviewTreeNode{QStringLiteral("c%1").arg(i), QStringLiteral("l"), QStringLiteral("v"),
                               QList<PreviewTreeNode>{node}};
    return {node};
}

// Returns nullopt when validate accepts the tree, otherwise the detail text of the error, checking
// its code on the way. An exception of another type passes through and fails the calling test.
std::optional<QString> refusal(const QList<PreviewTreeNode>& roots) {
    try {
        PreviewTreeNode::validate(roots);
        return std::nullopt;
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
}

// Takes text whose top level is an array or an object; tests of a bare scalar call json directly.
// A parse error is reported but does not stop the test, since ASSERT macros need a function that
// returns void.
QList<PreviewTreeNode> treeOfJson(const char* text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return PreviewTreeNode::json(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()));
}

// Counts containers as well as their members, so the result compares directly with the node limit:
// an array of two numbers counts as three.
int countNodes(const QList<PreviewTreeNode>& nodes) {
    int count = 0;
    for (const PreviewTreeNode& node : nodes)
        count += 1 + (node.children ? countNodes(*node.children) : 0);
    return count;
}

} // namespace

TEST(PreviewTreeNode, ValidateEnforcesNodeDepthAndTextBounds) {
    const QString bytes160(160, u'a');
    struct Case {
        const char* name;
        QList<PreviewTreeNode> roots;
        bool accepted;
    };
    // Goes under two different roots below: IDs must be unique across the whole list of trees, not
    // just among siblings or along one path.
    PreviewTreeNode shared = leaf(QStringLiteral("x"));
    // Most limits come in pairs, the largest accepted size and the next one refused. Depth is zero
    // at a root, so 33 chained nodes reach depth 32. Text is measured in UTF-8 bytes, not
    // characters: 80 times U+00E9 takes 160 bytes and passes, 81 times takes 162 and fails.
    const QList<Case> cases{
        {"empty list", {}, true},
        {"500 nodes", flat(500), true},
        {"501 nodes", flat(501), false},
        {"500 nodes over nested roots", [] {
             // 249 plain roots, the node p and its 250 children make 500, so nested nodes count
             // toward the same limit as roots.
             QList<PreviewTreeNode> roots = flat(249);
             roots.append(PreviewTreeNode{QStringLiteral("p"), {}, {}, flat(250)});
             // The children also come from flat and would repeat the root IDs n1 to n249; the
             // prefix keeps this case from failing as a duplicate.
             for (PreviewTreeNode& child : *roots.last().children)
                 child.id.prepend(u'q');
             return roots;
         }(), true},
        {"chain of 33 (depth 32)", chain(33), true},
        {"chain of 34 (depth 33)", chain(34), false},
        {"id of 160 bytes", {leaf(bytes160)}, true},
        {"id of 161 bytes", {leaf(bytes160 + u'a')}, false},
        {"id of 160 bytes in two-byte characters", {leaf(QString(80, QChar(0xE9)))}, true},
        {"id of 162 bytes in two-byte characters", {leaf(QString(81, QChar(0xE9)))}, false},
        {"empty id", {leaf(QString())}, false},
        {"label of 512 bytes", {leaf(QStringLiteral("a"), QString(512, u'l'))}, true},
        {"label of 513 bytes", {leaf(QStringLiteral("a"), QString(513, u'l'))}, false},
        {"value of 2048 bytes", {leaf(QStringLiteral("a"), {}, QString(2048, u'v'))}, true},
        {"value of 2049 bytes", {leaf(QStringLiteral("a"), {}, QString(2049, u'v'))}, false},
        {"duplicate sibling ids", {leaf(QStringLiteral("a")), leaf(QStringLiteral("a"))}, false},
        {"parent and child share an id",
         {PreviewTreeNode{QStringLiteral("a"), {}, {}, QList<PreviewTreeNode>{leaf(QStringLiteral("a"))}}},
         false},
        {"two roots whose subtrees share an id",
         {PreviewTreeNode{QStringLiteral("r1"), {}, {}, QList<PreviewTreeNode>{shared}},
          PreviewTreeNode{QStringLiteral("r2"), {}, {}, QList<PreviewTreeNode>{shared}}},
         false},
        {"empty children list", {PreviewTreeNode{QStringLiteral("a"), {}, {}, QList<PreviewTreeNode>{}}}, true},
    };
    // EXPECT lets the remaining cases run after a failure, and the streamed name tells which one
    // failed.
    for (const Case& c : cases) {
        const std::optional<QString> refused = refusal(c.roots);
        if (c.accepted)
            EXPECT_EQ(refused, std::nullopt) << c.name;
        else
            EXPECT_EQ(refused, boundsSentence) << c.name;
    }
}

TEST(PreviewTreeNode, ValidateRefusesTreesOverTheByteLimit) {
    // Within every node and text bound, only the encoding is too large: values of 2,000 "/" are
    // 4,000 bytes each once escaped.
    QList<PreviewTreeNode> roots;
    // 30 values of 4,000 escaped bytes make 120,000; keys, quotes and IDs add about 1,000, which
    // stays below 131,072.
    for (int i = 0; i < 30; ++i)
        roots.append(leaf(QString::number(i), {}, QString(2000, u'/')));
    ASSERT_LT(PreviewTreeNode::toJson(roots).size(), 131'072);
    EXPECT_EQ(refusal(roots), std::nullopt);
    // Counting on from 30 keeps the IDs unique, so the size limit is the one that is hit. 100
    // values make 400,000 bytes before any overhead.
    for (int i = 30; i < 100; ++i)
        roots.append(leaf(QString::number(i), {}, QString(2000, u'/')));
    ASSERT_GT(PreviewTreeNode::toJson(roots).size(), 131'072);
    EXPECT_EQ(refusal(roots), QStringLiteral("Tree exceeds 128 KiB."));
}

TEST(PreviewTreeNode, CompactJsonKeepsKeyOrderAndReadsBack) {
    const QList<PreviewTreeNode> roots{
        PreviewTreeNode{QStringLiteral("1"), QStringLiteral("a/b"), QStringLiteral("\"q\"\n"),
                        QList<PreviewTreeNode>{leaf(QStringLiteral("2"), QStringLiteral("\u00e9"), {})}},
        PreviewTreeNode{QStringLiteral("3"), {}, {}, QList<PreviewTreeNode>{}},
    };
    const QByteArray json = PreviewTreeNode::toJson(roots);
    // Slashes are escaped, U+00E9 is written as raw UTF-8, node 2 has no children key and the
    // empty list of node 3 becomes []. The two UTF-8 bytes sit in an ordinary literal because a
    // raw string would keep their escapes as plain text.
    EXPECT_EQ(json, QByteArray(R"([{"id":"1","label":"a\/b","value":"\"q\"\n","children":[{"id":"2","label":")"
                               "\xc3\xa9"
                               R"(","value":""}]},{"id":"3","label":"","value":"","children":[]}])"));
    EXPECT_EQ(PreviewTreeNode::fromJson(QJsonDocument::fromJson(json).array()), roots);
    EXPECT_EQ(PreviewTreeNode::toJson({}), QByteArray("[]"));
}

TEST(PreviewTreeNode, FromJsonRequiresTheThreeTextKeys) {
    // The first three texts each lack one key, the next two give a key the wrong type, and the
    // sixth has children that are no array. The last three show that nested nodes are checked too
    // and that a list element must be an object.
    const char* refused[] = {
        R"([{"label":"l","value":"v"}])",
        R"([{"id":"a","value":"v"}])",
        R"([{"id":"a","label":"l"}])",
        R"([{"id":1,"label":"l","value":"v"}])",
        R"([{"id":"a","label":null,"value":"v"}])",
        R"([{"id":"a","label":"l","value":"v","children":{}}])",
        R"([{"id":"a","label":"l","value":"v","children":[{"id":"b","label":"l"}]}])",
        R"([{"id":"a","label":"l","value":"v","children":["b"]}])",
        R"(["a"])",
    };
    for (const char* text : refused)
        test::expectThrow<JsonError>([&] { PreviewTreeNode::fromJson(QJsonDocument::fromJson(text).array()); });
    // An absent or null children member is a leaf; unknown keys are ignored.
    const auto read = PreviewTreeNode::fromJson(
        QJsonDocument::fromJson(R"([{"id":"a","label":"l","value":"v","children":null,"x":1},)"
                                R"({"value":"v","label":"l","id":"b"}])")
            .array());
    // The defaults of leaf match the l and v in the text. The second node was written with its
    // keys in another order, which makes no difference.
    EXPECT_EQ(read, (QList<PreviewTreeNode>{leaf(QStringLiteral("a")), leaf(QStringLiteral("b"))}));
}

TEST(PreviewTreeNode, JsonTreeShowsEveryKindOfValue) {
    // The value of huge lies above 2 to the 53rd power, where a double cannot hold every integer,
    // so its exact digits show that it is kept as an integer.
    const auto roots = treeOfJson(R"({"b":[true,false,null],"a":"text","c":{},"d":[],"n":-2.5,"i":42,)"
                                  R"("big":1e300,"whole":3.0,"huge":123456789012345678,"tiny":1e-7})");
    ASSERT_EQ(roots.size(), 1);
    const PreviewTreeNode& root = roots.first();
    EXPECT_EQ(root.id, QStringLiteral("1"));
    EXPECT_EQ(root.label, QStringLiteral("$"));
    EXPECT_EQ(root.value, QStringLiteral("Object \u00b7 10 keys"));
    ASSERT_TRUE(root.children.has_value());
    struct Expected {
        const char* id;
        const char* label;
        const char* value;
    };
    // IDs number the nodes from 1, parents before children, with keys sorted first: a is 2, b is
    // 3, the items of b take 4 to 6, and big continues at 7.
    const Expected expected[] = {
        {"2", "a", "text"},     {"3", "b", "Array \u00b7 3 items"}, {"7", "big", "1e+300"}, {"8", "c", "Object \u00b7 0 keys"},
        {"9", "d", "Array \u00b7 0 items"}, {"10", "huge", "123456789012345678"}, {"11", "i", "42"},
        {"12", "n", "-2.5"},    {"13", "tiny", "1e-07"},            {"14", "whole", "3"},
    };
    // Stops here on a mismatch, before the loop and the fixed indexes below could read past the
    // end.
    ASSERT_EQ(root.children->size(), std::size(expected));
    for (qsizetype i = 0; i < root.children->size(); ++i) {
        const PreviewTreeNode& child = root.children->at(i);
        EXPECT_EQ(child.id, QString::fromUtf8(expected[i].id));
        EXPECT_EQ(child.label, QString::fromUtf8(expected[i].label));
        EXPECT_EQ(child.value, QString::fromUtf8(expected[i].value)) << expected[i].label;
    }
    // Empty containers have no children list at all.
    EXPECT_FALSE(root.children->at(3).children.has_value());
    EXPECT_FALSE(root.children->at(4).children.has_value());
    const PreviewTreeNode& array = root.children->at(1);
    ASSERT_TRUE(array.children.has_value());
    const QList<PreviewTreeNode> items{PreviewTreeNode{QStringLiteral("4"), QStringLiteral("[0]"), QStringLiteral("true"), {}},
                                       PreviewTreeNode{QStringLiteral("5"), QStringLiteral("[1]"), QStringLiteral("false"), {}},
                                       PreviewTreeNode{QStringLiteral("6"), QStringLiteral("[2]"), QStringLiteral("null"), {}}};
    EXPECT_EQ(*array.children, items);
    // A scalar at the top still becomes a single root with ID 1 and label $, without a children
    // list.
    EXPECT_EQ(PreviewTreeNode::json(QJsonValue(QStringLiteral("x"))),
              (QList<PreviewTreeNode>{PreviewTreeNode{QStringLiteral("1"), QStringLiteral("$"), QStringLiteral("x"), {}}}));
}

TEST(PreviewTreeNode, JsonTreeStopsAt450Nodes) {
    QJsonObject object;
    // Padding to four digits makes the sorted order of the keys equal their numeric order, so the
    // last key kept is predictable.
    for (int i = 0; i < 1000; ++i)
        object.insert(QStringLiteral("k%1").arg(i, 4, 10, QChar(u'0')), i);
    const auto roots = PreviewTreeNode::json(object);
    EXPECT_EQ(countNodes(roots), 450);
    EXPECT_EQ(roots.first().value, QStringLiteral("Object \u00b7 1000 keys \u00b7 limited"));
    // The root takes one of the 450 places and leaves 449 for members: k0000 to k0448, the last
    // with ID 450.
    EXPECT_EQ(roots.first().children->last().label, QStringLiteral("k0448"));
    EXPECT_EQ(roots.first().children->last().id, QStringLiteral("450"));

    // 449 members fit exactly: nothing is cut.
    QJsonArray fits;
    for (int i = 0; i < 449; ++i)
        fits.append(i);
    const auto whole = PreviewTreeNode::json(fits);
    EXPECT_EQ(countNodes(whole), 450);
    EXPECT_EQ(whole.first().value, QStringLiteral("Array \u00b7 449 items"));

    // Once 450 nodes exist, a container still visited is cut and marked.
    QJsonArray nested;
    // The root and these 448 numbers use IDs 1 to 449. The array at [448] takes the last place, so
    // its two items find no room, and the object at [449] is left out although the root still
    // reports 450 items.
    for (int i = 0; i < 448; ++i)
        nested.append(i);
    nested.append(QJsonArray{1, 2});
    nested.append(QJsonObject{{QStringLiteral("a"), 1}});
    const auto cut = PreviewTreeNode::json(nested);
    EXPECT_EQ(countNodes(cut), 450);
    EXPECT_EQ(cut.first().value, QStringLiteral("Array \u00b7 450 items \u00b7 limited"));
    const PreviewTreeNode& last = cut.first().children->last();
    EXPECT_EQ(last.label, QStringLiteral("[448]"));
    EXPECT_EQ(last.value, QStringLiteral("Array \u00b7 2 items \u00b7 limited"));
    EXPECT_FALSE(last.children.has_value());
}

TEST(PreviewTreeNode, JsonTreeStopsBelowDepth24) {
    // Wrapped 30 times from the inside out, this array would lie at depth 30, well below the cut.
    QJsonValue value = QJsonArray{QStringLiteral("bottom")};
    for (int i = 0; i < 30; ++i)
        value = QJsonObject{{QStringLiteral("k"), value}};
    const auto roots = PreviewTreeNode::json(value);
    const PreviewTreeNode* node = &roots.first();
    int depth = 0;
    while (node->children) {
        ASSERT_EQ(node->children->size(), 1);
        node = &node->children->first();
        ++depth;
    }
    // The root is depth 0. The object at depth 24 is still shown with its key count, but its
    // member is not.
    EXPECT_EQ(depth, 24);
    EXPECT_EQ(node->value, QStringLiteral("Object \u00b7 1 keys \u00b7 limited"));
}

TEST(PreviewTreeNode, JsonTreeCutsLabelsAndValuesByCharacters) {
    const QString longKey = QString(150, u'k');
    const QString longText = QString(200, u's');
    // A flag is one character of two code points, four UTF-16 units.
    QString flags;
    for (int i = 0; i < 130; ++i)
        flags += QStringLiteral("\U0001F1F3\U0001F1F4");
    const auto roots = PreviewTreeNode::json(QJsonObject{{longKey, longText}, {QStringLiteral("f"), flags}});
    const auto& children = *roots.first().children;
    ASSERT_EQ(children.size(), 2);
    // 120 flags take 480 UTF-16 units. Counting code points instead would keep 60 flags, and
    // counting units only 30.
    EXPECT_EQ(children.at(0).value, flags.left(120 * 4)); // "f" sorts first
    // Labels are cut at 100 characters and values at 120, with nothing appended to show the cut.
    EXPECT_EQ(children.at(1).label, QString(100, u'k'));
    EXPECT_EQ(children.at(1).value, QString(120, u's'));
}

TEST(PreviewTreeNode, JsonTreeOrdersKeysByCodePoint) {
    // U+FF21 sorts before U+1F600 by code point although its UTF-16 unit is larger.
    const auto roots = PreviewTreeNode::json(QJsonObject{{QStringLiteral("\U0001F600"), 1},
                                                         {QStringLiteral("\uFF21"), 2},
                                                         {QStringLiteral("B"), 3},
                                                         {QStringLiteral("a"), 4}});
    // B comes before a because 0x42 is below 0x61; no locale rules apply. A plain UTF-16 sort
    // would put U+1F600 before U+FF21, since its first surrogate is 0xD83D.
    QStringList labels;
    for (const PreviewTreeNode& child : *roots.first().children)
        labels << child.label;
    EXPECT_EQ(labels, (QStringList{QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("\uFF21"),
                                   QStringLiteral("\U0001F600")}));
}
