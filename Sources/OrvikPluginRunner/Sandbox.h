#pragma once

// The runner's confinement, without Qt. Called in this order by the runner (and by the test probe
// that proves the filter): `moveProtocol` first, then everything that will later need a file
// (the engine, its helper threads, time zone and ICU data), then `enter`. Any failure ends the
// process with a non-zero status before the request is read.

namespace orvik::runner {

struct ProtocolDescriptors {
    int request = -1; // read end of the application's request pipe
    int reply = -1;   // write end of the application's reply pipe
};

// Moves the protocol off standard input and output onto descriptors nothing else writes, and puts
// the null device on 0 and 1. Returns false when a descriptor cannot be moved or opened.
bool moveProtocol(ProtocolDescriptors& descriptors);

// Fixes the allocator's arena limit (so it never reads /sys later); closes every descriptor but
// 0, 1, 2 and the protocol's; sets the limits (no core, no file size, no new descriptors, a data
// limit of 384 MiB); sets no-new-privileges; loads the system-call allow-list onto every thread
// with kill-process as its default. Returns false at the first step that fails.
bool enter(const ProtocolDescriptors& descriptors);

// The data limit `enter` sets, in bytes.
inline constexpr unsigned long long dataLimitBytes = 384ull * 1024 * 1024;

} // namespace orvik::runner
