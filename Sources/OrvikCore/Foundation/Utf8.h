#pragma once

#include <cstdint>

namespace orvik {

// Length of the valid UTF-8 sequence starting at `p` (at most `available` bytes, at least one),
// 0 when it is invalid or cut short. Strict: overlong forms, surrogates and values above
// U+10FFFF are invalid.
int utf8SequenceLength(const unsigned char* p, std::int64_t available);

// True when all `count` bytes are strict UTF-8 (see utf8SequenceLength).
bool isStrictUtf8(const unsigned char* p, std::int64_t count);

} // namespace orvik
