// Hostile plugins that aim at the sentences a run ends with: each row is what a plugin throws,
// returns or reports, and the text a person is then shown.

#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"

#include "Hostile/HostileSupport.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QFuture>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik {
namespace {

using test::isolated;
using test::outcome;
using test::result;
using namespace std::literals;

const QString runner = test::hostileRunner;

using HostileSentenceTest = test::HostileRunTest;

// One string is compared per row, however the run ended: result gives the output's text when the
// reply has one and the closing sentence when the run fails. The long rows share a bound of 500
// characters, counted as a reader sees them. "Error: " takes 7 of these, which leaves 493 for the
// x's, and the x before the emoji leaves room for 499 of those.
TEST_F(HostileSentenceTest, ErrorsReachThePersonCutAndReadable) {
    const QString fiveHundred = QString(500, u'x');
    struct Row {
        // A view with a length, because the last row's source holds a NUL byte: a plain C string
        // would end at it and drop the function.
        std::string_view source;
        QString sentence;
    };
    // Escapes with a doubled backslash are read by JavaScript, since C++ accepts no lone surrogate
    // in a literal. The row with 100,000 marks is two characters to a reader, so a count of 500
    // cannot shorten it; its expected text ends at 16,384 UTF-16 units, the a and 16,383 marks.
    const Row rows[] = {
        // Errors far beyond the reply frame are cut before they travel.
        {"function main() { return { error: 'x'.repeat(600000) }; }", fiveHundred},
        {"function main() { return { error: 'x'.repeat(10 << 20), output: { title: 't', text: 'y'.repeat(10 << 20) } }; }",
         fiveHundred},
        {"function main() { throw new Error('x'.repeat(10 << 20)); }", QStringLiteral("Error: ") + QString(493, u'x')},
        {"async function main() { throw 'x'.repeat(10 << 20); }", fiveHundred},
        {"function main() { throw 'x'.repeat(200 << 20); }", fiveHundred},
        // A cut never splits a surrogate pair.
        {"function main() { return { error: 'x' + '\\u{1F600}'.repeat(600000) }; }",
         QStringLiteral("x") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(499)},
        // Characters of many combining marks are counted whole, however long each is.
        {"function main() { return { error: ('a' + '\\u0301'.repeat(21)).repeat(700) }; }",
         (QStringLiteral("a") + QStringLiteral("\u0301").repeated(21)).repeated(500)},
        {"function main() { return { error: 'a' + '\\u0301'.repeat(100000) + 'b' }; }",
         QStringLiteral("a") + QStringLiteral("\u0301").repeated(16383)},
        // Nothing to say.
        {"function main() { return { error: '' }; }", QStringLiteral("The plugin failed without a message.")},
        {"function main() { throw ''; }", QStringLiteral("The plugin failed without a message.")},
        // String(exception), also for a symbol.
        {"function main() { throw Symbol('boom'); }", QStringLiteral("Symbol(boom)")},
        {"async function main() { throw Symbol(); }", QStringLiteral("Symbol()")},
        // Lone surrogates in texts shown to people become U+FFFD.
        {"function main() { return { error: 'a\\ud800b' }; }", QStringLiteral("a\uFFFDb")},
        {"function main() { throw 'a\\udc00b'; }", QStringLiteral("a\uFFFDb")},
        {"function main() { return { output: { title: 'a\\ud800', text: 'b\\udfff\\ud83d' } }; }",
         QStringLiteral("b\uFFFD\uFFFD")},
        // ... but a value that holds one is refused, never changed.
        {"function main() { return { output: { title: 't', text: 't' }, exportedText: 'a\\ud800' }; }",
         QStringLiteral("TypeError: The plugin's result holds a value with a lone surrogate.")},
        {"function main() { return { imported: { columns: ['a'], rows: [[orvik.text('a\\ud800')]], truncated: false } }; }",
         QStringLiteral("TypeError: The plugin's result holds a value with a lone surrogate.")},
        {"function main() { orvik.query('SELECT ?', ['a\\ud800']); return {}; }",
         QStringLiteral("TypeError: A database call holds text with a lone surrogate.")},
        // A NUL byte in the entry is part of the source.
        {"// a\0b\nfunction main() { return { output: { title: 't', text: 'whole' } }; }"sv, QStringLiteral("whole")},
    };
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.source));
        const QString source = QString::fromUtf8(row.source.data(), static_cast<qsizetype>(row.source.size()));
        const QString text = result(outcome(runtime.invoke(isolated(source))));
        EXPECT_EQ(text, row.sentence);
    }
}

// JSON writes the control character U+0001 as six bytes. The 122,880 of them are under 512 KiB as
// they stand, but take 737,280 bytes when escaped, past the 524,288 that the request may have.
TEST_F(HostileSentenceTest, TheEntryCountsTowardTheRequestAfterEscaping) {
    // 120 KiB of control bytes: under the entry's own limit, over the request's once escaped.
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    // The bytes follow // on the last line, so the script stays valid JavaScript and its size is
    // the only ground for refusing it.
    QString source = QStringLiteral("function main() { return {}; }\n//");
    source += QString(120 * 1024, QChar(1));
    EXPECT_EQ(result(outcome(runtime.invoke(isolated(source)))), u"Plugin input exceeds 512 KiB.");
}

// The plugin catches the error itself and returns String(e) as its output, so a row passes only
// when the call throws inside the script and the run still ends normally. A call that was accepted
// would give "sent" instead.
TEST_F(HostileSentenceTest, EventsARunCannotTakeAreCatchableErrors) {
    struct Row {
        // False runs the source with neither a command nor a job set, a run that may not log or
        // report progress.
        bool command;
        const char* call;
        const char* sentence;
    };
    // The message limit counts UTF-8 bytes: 513 times U+00E9 is 513 characters but 1,026 bytes,
    // two over 1,024. The empty message tests the lower end.
    const Row rows[] = {
        {false, "orvik.log('info', 'x')", "TypeError: orvik.log works only in command, job and inspector runs."},
        {false, "orvik.progress(1, 2)", "TypeError: orvik.progress works only in job and inspector runs."},
        {true, "orvik.progress(1, 2)", "TypeError: orvik.progress works only in job and inspector runs."},
        {true, "orvik.log('info', '')", "TypeError: orvik.log needs a message of 1 to 1024 bytes."},
        {true, "orvik.log('info', '\\u00e9'.repeat(513))", "TypeError: orvik.log needs a message of 1 to 1024 bytes."},
    };
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        PluginRequest request =
            isolated(QStringLiteral("function main() { try { %1; return { output: { title: 't', text: 'sent' } }; }"
                                    " catch (e) { return { output: { title: 't', text: String(e) } }; } }")
                         .arg(QString::fromUtf8(row.call)));
        if (!row.command)
            request.command.reset();
        // A sink for events is passed in every row, so a refusal comes from the kind of run or
        // from the message and not from a missing receiver.
        const QString text = result(outcome(runtime.invoke(
            request, {}, [](const PluginJobEvent&) { return QtFuture::makeReadyFuture(); })));
        EXPECT_EQ(text, QString::fromUtf8(row.sentence));
    }
}

TEST_F(HostileSentenceTest, ALogMessageWithALoneSurrogateIsMended) {
    // The sink holds shares of the mutex and the list, so both live as long as it does, and the
    // lock covers a sink called on another thread.
    auto lock = std::make_shared<std::mutex>();
    auto messages = std::make_shared<QStringList>();
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    const QString text = result(outcome(runtime.invoke(
        isolated(QStringLiteral(
            "function main() { orvik.log('info', 'a\\ud800b'); return { output: { title: 't', text: 'logged' } }; }")),
        {},
        [lock, messages](const PluginJobEvent& event) {
            const std::lock_guard guard(*lock);
            messages->append(event.message.value_or(QString()));
            return QtFuture::makeReadyFuture();
        })));
    EXPECT_EQ(text, u"logged");
    const std::lock_guard guard(*lock);
    EXPECT_EQ(*messages, QStringList{QStringLiteral("a\uFFFDb")});
}

// The value 5 stands where metadata needs a string, so the run ends with a sentence that must name
// the key, which the plugin made 400,000 letters long and closed with a false success line.
TEST_F(HostileSentenceTest, KeysAPluginChoseAreQuotedShortAndEscaped) {
    // The key's own line breaks and right-to-left override must not reach the sentence, and the
    // quoted key stands isolated inside its quotes, so its direction stops where it ends.
    PluginRequest request = isolated(QStringLiteral(
        "function main() { return { jobResult: { title: 't', text: 't', metadata: {"
        " ['k'.repeat(400000) + '\\u202e\\nPlugin finished successfully.\\n']: 5 } } }; }"));
    request.command.reset();
    request.job = QStringLiteral("attack");
    PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
    const QString text = result(outcome(runtime.invoke(request)));
    // U+2068 opens a directional isolate and U+2069 closes it; the ellipsis U+2026 before the
    // closing mark shows that the key was cut.
    EXPECT_TRUE(text.startsWith(u"Expected a string at \"\u2068jobResult.metadata.kkkk")) << qPrintable(text.left(200));
    EXPECT_TRUE(text.endsWith(u"\u2026\u2069\".")) << qPrintable(text.right(20));
    EXPECT_LT(text.size(), 200);
    EXPECT_FALSE(text.contains(u'\n'));
    EXPECT_FALSE(text.contains(QChar(0x202e)));
    EXPECT_EQ(text.count(QChar(0x2068)), 1);
    EXPECT_EQ(text.count(QChar(0x2069)), 1);
}

} // namespace
} // namespace orvik
