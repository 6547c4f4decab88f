// Plugin storage reached from plugin code: the real runner, the runtime, and a router that hands
// the run's "storage." calls to PluginStorage as the plugin host does.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Runtime/PluginStorage.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include "Support/PluginRunSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace orvik {
namespace {

const QString counterPlugin = QStringLiteral("com.example.counter");

// The returned handler keeps only a reference to storage, so the storage must outlive each run
// that uses it, while the receipt is shared and stays alive with the handler. A method outside
// "storage." comes back as a failed future instead of an exception thrown at the caller.
PluginRuntime::DatabaseCallHandler storageRouter(const PluginStorage& storage, std::shared_ptr<PluginWriteReceipt> receipt) {
    return [&storage, receipt](const PluginDatabaseCall& call, double) {
        if (!call.method.startsWith(u"storage."))
            return QtFuture::makeExceptionalFuture<PluginQueryResult>(
                DatabaseError(QStringLiteral("Only storage calls are served here."), 1));
        return storage.call(counterPlugin, call, receipt);
    };
}

PluginRequest command(const QString& source) {
    PluginRequest request;
    request.storageAvailable = true;
    request.command = QStringLiteral("count");
    request.source = source;
    return request;
}

// Folds both outcomes of a run into one string, so a test can compare a reply's text or a
// failure's message with the same EXPECT_EQ. A reply without output gets its own marker and cannot
// pass for empty text.
QString output(const test::RunOutcome& run) {
    if (const PluginReply* reply = std::get_if<PluginReply>(&run))
        return reply->output ? reply->output->text : QStringLiteral("(no output)");
    return std::get<QString>(run);
}

TEST(PluginStorageRunTest, ACounterKeepsItsValueAcrossRuns) {
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const PluginStorage storage(temporary.path() + QStringLiteral("/PluginStorage"));
    // On the first run get returns undefined, so next is 0 + 1; the second run reads { value: 1 }
    // from disk and gives 2. The scratch key is set and removed within one run, so its final read
    // shows undefined both times.
    const QString counter = QStringLiteral(R"(
        function main() {
            const seen = orvik.storage.get('count');
            const next = (seen === undefined ? 0 : seen.value) + 1;
            orvik.storage.set('count', { value: next });
            orvik.storage.set('scratch', 'gone soon');
            orvik.storage.remove('scratch');
            return { output: { title: 'count', text: String(next) + ' ' + String(orvik.storage.get('scratch')) } };
        })");
    PluginRuntime runtime(QStringLiteral(ORVIK_PLUGIN_RUNNER), test::runnerAdmission(), test::patientTimeout);
    for (const char* expected : {"1 undefined", "2 undefined"}) {
        // A fresh receipt for each run, so the second run cannot pass on the mark left by the
        // first.
        auto receipt = std::make_shared<PluginWriteReceipt>();
        EXPECT_EQ(output(test::outcome(runtime.invoke(command(counter), storageRouter(storage, receipt)))),
                  QString::fromUtf8(expected));
        EXPECT_TRUE(receipt->didCommit());
    }
    QFile file(temporary.path() + QStringLiteral("/PluginStorage/") + counterPlugin + QStringLiteral(".json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Each member holds the value's JSON text as a string, which is why the inner quotes are
    // escaped. The removed scratch key leaves no member behind.
    EXPECT_EQ(file.readAll(), QByteArray(R"({"count":"{\"value\":2}"})"));
}

TEST(PluginStorageRunTest, ARefusedStorageCallIsThePluginsErrorAndTheRunGoesOn) {
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const PluginStorage storage(temporary.path() + QStringLiteral("/PluginStorage"));
    // The first key starts with an underscore, and the second value takes 5,002 bytes with its
    // quotes, over the 4,096 allowed. The script catches both errors and still returns its output,
    // which shows that a refusal does not end the run.
    const QString source = QStringLiteral(R"(
        function main() {
            const seen = [];
            for (const attempt of [() => orvik.storage.set('_hidden', 1),
                                   () => orvik.storage.set('big', 'x'.repeat(5000))]) {
                try { attempt(); seen.push('stored'); } catch (e) { seen.push(e.message); }
            }
            return { output: { title: 'errors', text: seen.join(' | ') } };
        })");
    auto receipt = std::make_shared<PluginWriteReceipt>();
    PluginRuntime runtime(QStringLiteral(ORVIK_PLUGIN_RUNNER), test::runnerAdmission(), test::patientTimeout);
    EXPECT_EQ(output(test::outcome(runtime.invoke(command(source), storageRouter(storage, receipt)))),
              QStringLiteral("Invalid storage operation or key. | Storage values must be JSON up to 4 KiB."));
    EXPECT_FALSE(receipt->didCommit());
}

} // namespace
} // namespace orvik
