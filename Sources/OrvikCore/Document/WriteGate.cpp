/*
 * Decides whether a write to the open database may start, and counts the writes and questions in
 * progress. Each ticket or question owns a hold whose destructor calls back into the gate and
 * lowers the matching count. The unlocked and revoked states change only through update, which
 * signals once both are set, while the reasons for a refusal are worked out afresh on each call.
 */
#include "OrvikCore/Document/WriteGate.h"

#include "OrvikCore/Document/OpenDatabase.h"

namespace orvik {

// Ending a ticket or a question tells its gate, unless the gate went first.
struct WriteGateHold {
    WriteGateHold(WriteGate* owner, void (WriteGate::*end)()) : gate(owner), ending(end) {}
    // A copy would run the end function a second time and lower the gate's count once too often.
    WriteGateHold(const WriteGateHold&) = delete;
    WriteGateHold& operator=(const WriteGateHold&) = delete;
    ~WriteGateHold() {
        if (gate)
            (gate.data()->*ending)();
    }
    QPointer<WriteGate> gate;
    void (WriteGate::*ending)();
};

std::optional<DatabaseError> refusalError(WriteRefusal refusal) {
    switch (refusal) {
    case WriteRefusal::noDatabase:
        return DatabaseError(QStringLiteral("No database is open."), 1);
    case WriteRefusal::snapshot:
        return DatabaseError(QStringLiteral("Historical snapshots cannot be modified."), 8);
    case WriteRefusal::locked:
    case WriteRefusal::asking: // the question that is up answers for the window
        return std::nullopt;
    case WriteRefusal::writing:
        return DatabaseError(
            QStringLiteral("Another change of this window is still being written. Try again when it ends."), 1);
    case WriteRefusal::reopenNeeded:
    case WriteRefusal::fileReplaced:
        return DatabaseError::fileMoved();
    }
    return std::nullopt;
}

WriteGate::WriteGate(OpenDatabase& database, QObject* parent) : QObject(parent), database_(database) {}

WriteGate::~WriteGate() = default;

WriteAccess WriteGate::access() const {
    if (revoked_)
        return WriteAccess::revoked;
    // The file at the path is not compared here, so access can still be writable while refusal
    // already answers fileReplaced.
    return unlocked_ && !database_.snapshot() && !database_.requiresReopen() ? WriteAccess::writable
                                                                             : WriteAccess::readOnly;
}

std::optional<WriteRefusal> WriteGate::refusalIgnoringWriting() const {
    if (!database_.path() || !database_.session())
        return WriteRefusal::noDatabase;
    if (database_.snapshot())
        return WriteRefusal::snapshot;
    // Tested before the state of the file, so a locked window answers locked, which has no error
    // text, even when the file must be reopened.
    if (!unlocked_)
        return WriteRefusal::locked;
    if (database_.requiresReopen())
        return WriteRefusal::reopenNeeded;
    if (!database_.sameFile())
        return WriteRefusal::fileReplaced;
    return std::nullopt;
}

std::optional<WriteRefusal> WriteGate::refusal() const {
    const std::optional<WriteRefusal> other = refusalIgnoringWriting();
    // Trouble with the file is held back until the question and the running write have been looked
    // at. With a ticket held and sameFile() false the answer is writing, not fileReplaced; with no
    // ticket and no question it is fileReplaced.
    if (other && *other != WriteRefusal::reopenNeeded && *other != WriteRefusal::fileReplaced)
        return other;
    if (asking())
        return WriteRefusal::asking;
    if (writing())
        return WriteRefusal::writing;
    return other;
}

WriteGate::Binding WriteGate::binding() const { return Binding{database_.session(), database_.generation()}; }

bool WriteGate::permits(const std::optional<Binding>& expected) const {
    return !refusal() && (!expected || *expected == binding());
}

WriteTicket WriteGate::take(const std::optional<Binding>& expected) {
    if (!permits(expected))
        return {};
    return hold();
}

WriteQuestion WriteGate::ask() {
    if (refusal())
        return {};
    ++questions_;
    return WriteQuestion(std::make_shared<WriteGateHold>(this, &WriteGate::endQuestion), binding());
}

void WriteGate::endQuestion() {
    if (questions_ > 0)
        --questions_;
}

WriteTicket WriteGate::hold() {
    ++holds_;
    // Only the first hold and the last release signal: two overlapping tickets take the count
    // through 1, 2, 1, 0, and writingChanged goes out at the first 1 and at 0.
    if (holds_ == 1)
        Q_EMIT writingChanged();
    return WriteTicket(std::make_shared<WriteGateHold>(this, &WriteGate::release));
}

void WriteGate::release() {
    if (holds_ == 0)
        return;
    --holds_;
    if (holds_ == 0)
        Q_EMIT writingChanged();
}

// Unlocking lifts a revocation, but locking keeps it, so a revoked gate does not become readOnly
// by being locked.
void WriteGate::setUnlocked(bool value) { update(value, value ? false : revoked_); }

void WriteGate::restore() { update(false, false); }

void WriteGate::revoke() { update(false, true); }

void WriteGate::update(bool unlocked, bool revoked) {
    // Compared with the access afterwards, since the database has a say in it too: unlocking a
    // snapshot emits unlockedChanged, but access stays readOnly and accessChanged is not sent.
    const WriteAccess before = access();
    revoked_ = revoked;
    if (unlocked_ != unlocked) {
        unlocked_ = unlocked;
        Q_EMIT unlockedChanged();
    }
    if (access() != before)
        Q_EMIT accessChanged(access());
}

} // namespace orvik
