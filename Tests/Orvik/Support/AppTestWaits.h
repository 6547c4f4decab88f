#pragma once

#include <QTest>

// What a test waits for with QTRY_VERIFY, QTRY_COMPARE and their kin gets a minute, not Qt Test's
// five seconds: on a loaded machine a commit behind a recovery snapshot, a snapshot's capture or an
// import can take several seconds, and the bound only ends a hung test. Every UI test has this
// through AppTestMain.h; a header that waits in code of its own includes it itself, since a macro
// takes the definition in force where it is used. QTest::qWaitFor's own default is five seconds
// too: a wait through it names `eventWaitMilliseconds`.
namespace orvik::test {
inline constexpr int eventWaitMilliseconds = 60'000;
} // namespace orvik::test

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, orvik::test::eventWaitMilliseconds)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                        \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_EQ
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_NE
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_LT
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_LE
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_GT
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
#undef QTRY_COMPARE_GE
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, orvik::test::eventWaitMilliseconds)
