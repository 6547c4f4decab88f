// Plugin text beside the host's text: its direction controls removed and the rest isolated, so the
// host's text after it keeps its own order; checked on the strings and on the order the Unicode
// bidirectional algorithm (ICU's) lays them out in a left-to-right line.

#include "OrvikCore/Foundation/Graphemes.h"
#include "Support/BidiOrder.h"

#include <QString>

#include <gtest/gtest.h>

#include <ostream>

using namespace orvik;
using orvik::test::shownLeftToRight;

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// A text and the form it takes, for a row of a table of cases.
struct Case {
    const char* what;
    const char16_t* text;
    const char16_t* isolated;
};

} // namespace

TEST(PluginTextIsolation, RemovesDirectionControlsAndIsolatesTheRest) {
    const Case cases[] = {
        {"override inside", u"Ta\u202Elly", u"\u2068Tally\u2069"},
        {"unclosed override at the end", u"Tally\u202E", u"\u2068Tally\u2069"},
        {"every embedding and override", u"\u202AT\u202Ba\u202Cl\u202Dl\u202Ey", u"\u2068Tally\u2069"},
        {"isolates, matched or not", u"\u2066a\u2069\u2067b\u2068c\u2069\u2069", u"\u2068abc\u2069"},
        {"nothing to remove", u"Tally", u"\u2068Tally\u2069"},
        {"right-to-left letters", u"\u05E9\u05DC\u05D5\u05DD", u"\u2068\u05E9\u05DC\u05D5\u05DD\u2069"},
        {"marks and neighbours of the ranges kept", u"a\u200E\u200F\u061C\u2029\u202F\u2065\u206A",
         u"\u2068a\u200E\u200F\u061C\u2029\u202F\u2065\u206A\u2069"},
        {"only controls", u"\u202E\u2066\u2069", u""},
        {"empty", u"", u""},
    };
    for (const auto& entry : cases) {
        const QString text = QString::fromUtf16(entry.text);
        const QString isolated = isolatedPluginText(text);
        EXPECT_EQ(isolated, QString::fromUtf16(entry.isolated)) << entry.what;
        // Host text after it reads as written, whatever the plugin's text was.
        const QString host = QStringLiteral(" \u2014 Alpha 12");
        EXPECT_TRUE(shownLeftToRight(isolated + host).endsWith(host)) << entry.what;
        EXPECT_TRUE(shownLeftToRight(QStringLiteral("Run ") + isolated + host).startsWith(QStringLiteral("Run ")))
            << entry.what;
    }
}

TEST(PluginTextIsolation, ARawOverrideWouldReverseTheHostText) {
    // The fault the isolation mends: without it the host's dash and name come out reversed.
    const QString host = QStringLiteral(" \u2014 Alpha");
    EXPECT_EQ(shownLeftToRight(QStringLiteral("Tally\u202E") + host), QStringLiteral("TallyahplA \u2014 "));
    EXPECT_EQ(shownLeftToRight(isolatedPluginText(u"Tally\u202E") + host), QStringLiteral("Tally") + host);
}

TEST(PluginTextIsolation, EachLineOfAnOutputStandsIsolated) {
    const Case cases[] = {
        {"an override ends with its line", u"abc\u202Edef has 3 rows.\nnext", u"\u2068abcdef has 3 rows.\u2069\n\u2068next\u2069"},
        {"empty lines and a final line feed kept", u"a\n\nb\n", u"\u2068a\u2069\n\n\u2068b\u2069\n"},
        {"a carriage return stays before its line feed", u"a\r\nb", u"\u2068a\u2069\r\n\u2068b\u2069"},
        {"empty", u"", u""},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(isolatedPluginLines(QString::fromUtf16(entry.text)), QString::fromUtf16(entry.isolated)) << entry.what;
    // The rest of the line after an echoed name reads as written.
    EXPECT_TRUE(shownLeftToRight(isolatedPluginLines(u"abc\u202Edef has 3 rows.")).endsWith(QStringLiteral(" has 3 rows.")));
}

// A file name suggested from a name holds none of the controls that set the direction of text;
// the characters next to their ranges and right-to-left letters stay.
TEST(PluginTextIsolation, ASuggestedFileNameDropsEveryDirectionControl) {
    const QString controls = QStringLiteral("\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069");
    const QString kept = QStringLiteral("a\u200D\u2029\u202F\u2065\u206A\u061B\u05E9.csv");
    EXPECT_EQ(withoutDirectionControls(controls + kept.first(4) + controls + kept.sliced(4)), kept);
    EXPECT_EQ(withoutDirectionControls(controls), QString());
}

TEST(PluginTextIsolation, QuotedTextIsEscapedThenIsolatedInsideItsQuotes) {
    const struct {
        const char* what;
        const char16_t* text;
        const char16_t* quoted;
    } cases[] = {
        {"plain", u"Count", u"\"\u2068Count\u2069\""},
        {"controls escaped, not removed", u"a\nb\u202E\u2066", u"\"\u2068a\\nb\\u202e\\u2066\u2069\""},
        {"empty", u"", u"\"\""},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(quotedForSentence(QString::fromUtf16(entry.text)), QString::fromUtf16(entry.quoted)) << entry.what;
    // The mark of a cut stays with the text it ends.
    const QString cut = quotedForSentence(QString(70, u'x'));
    EXPECT_EQ(cut, u'"' + (QChar(0x2068) + QString(64, u'x') + QChar(0x2026) + QChar(0x2069)) + u'"');

    // An Arabic label no longer takes the host's number after it into its own right-to-left run.
    const QString sentence =
        QStringLiteral("Limit for ") + quotedForSentence(u"\u0639\u062F\u062F") + QStringLiteral(" 12 bytes.");
    EXPECT_TRUE(shownLeftToRight(sentence).startsWith(QStringLiteral("Limit for \"")));
    EXPECT_TRUE(shownLeftToRight(sentence).endsWith(QStringLiteral("\" 12 bytes.")));
}
