#pragma once

// What the hostile suites share: a command run that demands the isolated runner, and what a run
// ended with.

#include "OrvikCore/Plugins/PluginMessages.h"

#include "Support/PluginRunSupport.h"

#include <QString>

#include <variant>

namespace orvik::test {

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

} // namespace orvik::test
