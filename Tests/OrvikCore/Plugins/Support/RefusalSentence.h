#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QString>

#include <functional>

namespace orvik::test {

// The sentence of the DatabaseError `body` throws, or an empty text when it returns.
inline QString failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DatabaseError& error) {
        return error.detail();
    }
    return {};
}

} // namespace orvik::test
