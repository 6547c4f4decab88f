#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace orvik::test {

// The sentence of the program's own refusal (code 1) that `body` throws, or "accepted", so that
// a table of cases can name the outcome of each.
inline QString refusalOutcome(const std::function<void()>& body) {
    try {
        body();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1) << error.detail().toStdString();
        return error.detail();
    }
    return QStringLiteral("accepted");
}

} // namespace orvik::test
