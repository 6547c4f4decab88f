#pragma once

// What the hostile suites share: the isolated runner, a request that runs a source in it, the
// text a run ends with, and a fixture that checks that a row leaves nothing behind.

#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Plugins/Runtime/PluginRunnerResources.h"

#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace orvik::test {

inline const QString hostileRunner = QStringLiteral(ORVIK_PLUGIN_RUNNER);

// A command running `source` in the isolated runner, with the database available.
inline PluginRequest isolated(const QString& source) {
    PluginRequest request;
    request.requiresIsolation = true;
    request.databaseAvailable = true;
    request.command = QStringLiteral("attack");
    request.source = source;
    return request;
}

// The text of a reply's output, the reply itself when it has none, or the run's sentence.
inline QString result(const RunOutcome& run) {
    if (const PluginReply* reply = std::get_if<PluginReply>(&run))
        return reply->output ? reply->output->text : QStringLiteral("(reply) ") + QString::fromUtf8(reply->toJson());
    return std::get<QString>(run);
}

// Whatever a row did, it leaves no runner, no descriptor and no slot behind.
class HostileRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PluginIsolation::available(hostileRunner)) << "the runner does not pass its own isolation check";
        descriptors_ = openDescriptors();
    }
    void TearDown() override {
        EXPECT_TRUE(spinUntil([] { return childProcesses().isEmpty(); })) << "a runner is left";
        EXPECT_TRUE(spinUntil([&] { return openDescriptors() == descriptors_; })) << "a descriptor is left";
        EXPECT_EQ(test::runnerAdmission()->active(), 0) << "a slot is left";
    }

private:
    int descriptors_ = 0;
};

} // namespace orvik::test
