#pragma once

// The order in which the Unicode bidirectional algorithm (ICU's) lays out a line of text.

#include <QString>

#include <unicode/ubidi.h>

#include <gtest/gtest.h>

#include <memory>

namespace orvik::test {

// `logical` as a left-to-right line shows it, left to right, without its direction controls.
inline QString shownLeftToRight(const QString& logical) {
    struct BidiClose {
        void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
    };
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBiDi, BidiClose> bidi(ubidi_open());
    ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(logical.utf16()), static_cast<int32_t>(logical.size()),
                  UBIDI_LTR, nullptr, &status);
    QString shown(logical.size(), QChar());
    const int32_t length =
        ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(shown.data()), static_cast<int32_t>(shown.size()),
                             UBIDI_REMOVE_BIDI_CONTROLS, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    shown.truncate(U_SUCCESS(status) ? length : 0);
    return shown;
}

} // namespace orvik::test
