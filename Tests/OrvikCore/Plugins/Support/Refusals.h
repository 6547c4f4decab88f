#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace orvik::test {

// The sentence of the DatabaseError `body` throws, or none when it returns. With `ownRefusal`
// the error must also carry the code of the program's own refusals (1).
inline std::optional<QString> thrownSentence(const std::function<void()>& body, bool ownRefusal) {
    try {
        body();
    } catch (const DatabaseError& error) {
        if (ownRefusal)
            EXPECT_EQ(error.code(), 1) << error.detail().toStdString();
        return error.detail();
    }
    return std::nullopt;
}

// The sentence of the DatabaseError `body` throws, or an empty text when it returns.
inline QString failureOf(const std::function<void()>& body) { return thrownSentence(body, false).value_or(QString()); }

// The sentence of the program's own refusal (code 1) that `body` throws, or "accepted", so that
// a table of cases can name the outcome of each.
inline QString refusalOutcome(const std::function<void()>& body) {
    return thrownSentence(body, true).value_or(QStringLiteral("accepted"));
}

// What a check of plugin data says, as UTF-8: the empty text when it passes, the sentence of the
// DatabaseError it throws (whose code must be 1), or "JSON: " and the reader's or writer's words.
template <class F>
std::string refusalOf(F&& check) {
    try {
        return thrownSentence(std::forward<F>(check), true).value_or(QString()).toStdString();
    } catch (const JsonError& error) {
        return "JSON: " + error.description().toStdString();
    }
}

} // namespace orvik::test
