/*
 * Checks the cutting of text at whole visible characters, both by count and inside a quote of
 * bounded size. The texts pile combining marks onto letters and emoji, so that the numbers of
 * clusters, code points and UTF-16 units differ and a cut made in the wrong unit shows.
 */
#include "OrvikCore/Foundation/Graphemes.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

// `base` followed by `marks` copies of the combining mark `mark`.
QString cluster(const QString& base, const QString& mark, int marks) { return base + mark.repeated(marks); }

} // namespace

TEST(Graphemes, FirstGraphemesGivesWholeClustersHoweverLongEachIs) {
    const QString acute = QStringLiteral("\u0301");
    const QString musical = QStringLiteral("\U0001D167"); // a combining mark written as a surrogate pair
    const QString emoji = QStringLiteral("\U0001F600");
    // One letter and 39 marks make 40 UTF-16 units. The emoji and the musical mark take two units
    // each, so `wideForty` also has 2 + 19 * 2 = 40.
    const QString forty = cluster(QStringLiteral("a"), acute, 39);
    const QString wideForty = cluster(emoji, musical, 19);
    const QString marks = cluster(QStringLiteral("a"), acute, 100'000);
    const struct {
        const char* name;
        QString text;
        qsizetype count;
        QString expected;
    } cases[] = {
        {"500 clusters of 40 units", forty.repeated(500), 500, forty.repeated(500)},
        {"the first 500 of 700 clusters of 40 units", forty.repeated(700), 500, forty.repeated(500)},
        {"the first 500 of 700 clusters of 22 units", cluster(QStringLiteral("a"), acute, 21).repeated(700), 500,
         cluster(QStringLiteral("a"), acute, 21).repeated(500)},
        {"one letter with 100,000 marks", marks, 500, marks},
        {"one letter with 100,000 marks, one asked", marks + QStringLiteral("b"), 1, marks},
        {"clusters of surrogate pairs", wideForty.repeated(600), 500, wideForty.repeated(500)},
        {"a surrogate pair ends the last cluster", QString(499, u'x') + emoji + musical + QStringLiteral("y"), 500,
         QString(499, u'x') + emoji + musical},
        {"a surrogate pair begins the next cluster", QString(500, u'x') + emoji, 500, QString(500, u'x')},
        {"fewer clusters than asked", wideForty.repeated(3), 500, wideForty.repeated(3)},
        {"none asked", forty, 0, QString()},
    };
    // Sizes are compared separately, and the texts through EXPECT_TRUE, so a failure does not
    // print strings of 100,000 units.
    for (const auto& c : cases) {
        const QString first = firstGraphemes(c.text, c.count);
        EXPECT_EQ(first.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(first == c.expected) << c.name;
    }
}

TEST(Graphemes, AQuoteStaysShortHoweverLongItsCharactersAre) {
    const QString acute = QStringLiteral("\u0301");
    const QString forty = cluster(QStringLiteral("a"), acute, 39);
    const QString ellipsis = QStringLiteral("\u2026");
    // What a quote holds, between its quotes and inside its isolate.
    const auto quote = [](const QString& shown) { return QStringLiteral("\"\u2068") + shown + QStringLiteral("\u2069\""); };
    // 27 characters of 40 units fit in the quote's 1,088 units, a 28th does not.
    EXPECT_TRUE(quotedForSentence(forty.repeated(64)) == quote(forty.repeated(27) + ellipsis));
    // 64 characters of one unit each appear in full and without an ellipsis.
    EXPECT_TRUE(quotedForSentence(QString(64, u'x')) == quote(QString(64, u'x')));
    // A first character longer than the whole quote is cut, between code points.
    const QString musical = QStringLiteral("\U0001D167");
    // The marks of one unit fill the limit exactly: 1 + 1,087 = 1,088. With surrogate pairs the
    // text stops at 1 + 543 * 2 = 1,087, because a 544th mark would need 1,089 units or be split
    // in half.
    EXPECT_TRUE(quotedForSentence(cluster(QStringLiteral("a"), acute, 100'000)) ==
                quote(cluster(QStringLiteral("a"), acute, 1087) + ellipsis));
    EXPECT_TRUE(quotedForSentence(cluster(QStringLiteral("a"), musical, 1000)) ==
                quote(cluster(QStringLiteral("a"), musical, 543) + ellipsis));
}
