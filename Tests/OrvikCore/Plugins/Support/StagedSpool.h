/*
 * Builds a finished plugin stream spool on disk for tests: it stages generated rows through the
 * builder's own connection in one transaction, then has finish() turn them into the spool. `count`
 * goes to finish() as given, so a test can claim more or fewer rows than were staged.
 */
#pragma once

#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>

namespace orvik::test {

// A finished staging in `folder` holding `rows` staged rows ["text n" + padding, n] and claiming
// `count`.
inline std::shared_ptr<PluginStreamSpool> stagedSpool(const QString& folder, int rows, std::int64_t count,
                                                      const QByteArray& padding = {}) {
    EXPECT_TRUE(QDir().mkpath(folder));
    const int lease = ::open(QFile::encodeName(folder + QStringLiteral("/.lease")).constData(),
                             O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    PluginStreamBuilder builder(folder, lease);
    {
        auto connection = builder.createSpool();
        connection->execute(QByteArrayLiteral("BEGIN"));
        for (int index = 1; index <= rows; ++index) {
            // The integer is a quoted string too: row 2 ends in {"type":"integer","value":"2"}.
            // `padding` enters the JSON unescaped.
            const QByteArray payload = R"([{"type":"text","value":"text )" + QByteArray::number(index) + padding +
                                       R"("},{"type":"integer","value":")" + QByteArray::number(index) + R"("}])";
            connection->execute(QByteArrayLiteral("INSERT INTO rows(payload) VALUES(?)"), {SQLiteValue::text(payload)});
        }
        connection->execute(QByteArrayLiteral("COMMIT"));
    }
    // The scope above has dropped its reference to the connection by now.
    return builder.finish(count, PluginQueryResult{{QStringLiteral("a"), QStringLiteral("b")}, {}, true});
}

} // namespace orvik::test
