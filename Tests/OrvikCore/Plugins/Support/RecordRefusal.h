#pragma once

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace orvik::test {

// What a check of plugin data says, as UTF-8: the empty text when it passes, the sentence of the
// DatabaseError it throws (whose code must be 1), or "JSON: " and the reader's or writer's words.
template <class F>
std::string refusalOf(F&& check) {
    try {
        check();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1) << error.detail().toStdString();
        return error.detail().toStdString();
    } catch (const JsonError& error) {
        return "JSON: " + error.description().toStdString();
    }
    return {};
}

} // namespace orvik::test
