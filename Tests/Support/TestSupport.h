#pragma once

#include "Support/HeldClock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace orvik::test {

// Runs the GUI thread's event loop until `done` holds or `timeoutMs` pass. The cap only ends a
// hung test: what a test waits for gets a minute on a loaded machine.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// `bytes` with the lowest bit of the byte at `at` inverted.
inline QByteArray withBitFlipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

// Runs `body` and returns the DatabaseError-like exception it throws; fails the test when it
// throws nothing or something else.
template <class E, class F>
E expectThrow(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "threw another exception: " << other.what();
        throw;
    }
    ADD_FAILURE() << "threw nothing";
    throw std::runtime_error("expected an exception");
}

} // namespace orvik::test
