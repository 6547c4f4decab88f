/*
 * Runs strings through trimmedOfWhiteSpace and isBlankAfterTrimming and checks both against one
 * expected column, so that the two functions agree on what counts as white space.
 */
#include "OrvikCore/Foundation/WhiteSpaceTrimming.h"

#include <QString>

#include <gtest/gtest.h>

using namespace orvik;

TEST(WhiteSpaceTrimming, TrimsUnicodeSpacesAndLineBreaksOnlyAtTheEnds) {
    const struct {
        const char16_t* text;
        const char16_t* trimmed;
    } cases[] = {
        {u"", u""},
        {u" \t\n\v\f\r", u""},
        {u"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", u""},
        {u"\u3000a b\u2028", u"a b"},
        {u"\u200b", u"\u200b"},           // zero-width space is a format character
        {u"\ufeffa", u"\ufeffa"},         // so is the byte-order mark
        {u"\u001fa\u001c", u"\u001fa\u001c"}, // information separators are controls, not breaks
        {u"\U0001F600 ", u"\U0001F600"},
    };
    for (const auto& entry : cases) {
        const QString text = QString::fromUtf16(entry.text);
        EXPECT_EQ(trimmedOfWhiteSpace(text).toString(), QString::fromUtf16(entry.trimmed)) << text.toStdString();
        // Blankness follows from the expected text: the row of tabs and line breaks trims to
        // nothing and must be blank, while U+200B stays and must not be.
        EXPECT_EQ(isBlankAfterTrimming(text), QString::fromUtf16(entry.trimmed).isEmpty()) << text.toStdString();
    }
}
