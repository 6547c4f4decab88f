#pragma once

#include "OrvikCore/Document/WriteGate.h"

#include <QFuture>
#include <QObject>

#include <cstdint>

namespace orvik {

// What the plugin work of a feature may have written to the file: nothing, rows of tables, or
// any object of the file (the window then reads the whole file again, not only the rows).
enum class AttemptedWrite : std::uint8_t { none, rows, objects };

// One feature of a database window: a panel, a sheet or a piece of background work on the open
// file. The window keeps one list of its features and tells each, in registration order, what
// happens to the file:
//   accessChanged  the window was unlocked or locked, or lost the file (revoked)
//   fileChanged    another program wrote to the file
//   fileReplaced   the file was replaced or deleted (access was revoked just before)
//   rowsReloaded   the browsed rows were thrown away (a feature pointing at them lets go)
//   fileClosed     the window lets go of its file to open a file again (another one, or the
//                  same after it was replaced): a feature showing something of the old file
//                  closes, and takes its own sheet away
//   close          the window closes: stop all work; the window then takes the sheet away
// A feature whose plugin work may write answers `attemptedWriteScope`: the window asks every
// feature when the command palette goes, over which such sheets stand, and reads the file again;
// an opening of the palette clears each answer (`clearAttemptedWrite`), and nothing else does.
// A feature added later is one class and one registration with the window.
class WindowFeature : public QObject {
    Q_OBJECT
public:
    explicit WindowFeature(QObject* parent = nullptr) : QObject(parent) {}
    ~WindowFeature() override = default;

    virtual void accessChanged(WriteAccess) {}
    virtual void fileChanged() {}
    virtual void fileReplaced() {}
    virtual void rowsReloaded() {}
    virtual void fileClosed() {}
    virtual void close() {}
    // Running work that an update must not cut off by quitting.
    virtual bool blocksUpdate() const { return false; }
    // Work that must end before the window lets go of its file (finished when there is none).
    virtual QFuture<void> pendingWork() const { return {}; }
    // What the feature's plugin work may have written since the palette last opened.
    virtual AttemptedWrite attemptedWriteScope() const { return AttemptedWrite::none; }
    virtual void clearAttemptedWrite() {}

    // The feature's sheet is on screen.
    bool shown() const { return shown_; }
    void setShown(bool value) {
        if (shown_ == value)
            return;
        shown_ = value;
        Q_EMIT shownChanged();
    }
    // Stops and leaves the screen: what a feature showing something of the file does when the
    // file goes, and what the window does to each feature when it closes.
    void closeAndHide() {
        close();
        setShown(false);
    }

Q_SIGNALS:
    void shownChanged();

private:
    bool shown_ = false;
};

} // namespace orvik
