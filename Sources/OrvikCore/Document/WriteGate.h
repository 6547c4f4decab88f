#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class DatabaseSession;
class OpenDatabase;
class WriteQuestion;
// What a ticket or a question holds of its gate.
struct WriteGateHold;

// Why the gate turns a write away, in the order the gate asks.
enum class WriteRefusal {
    noDatabase,   // no file is open, or its session is not ready
    snapshot,     // the window shows a snapshot, which is never written
    locked,       // editing is not unlocked
    asking,       // the window is asking the user a question before a write
    writing,      // another write is running
    reopenNeeded, // the file was replaced, deleted or became unreadable: open it again first
    fileReplaced, // another file now stands at the path that was opened
};

// The failure a write turned away by the gate reports, for the writes that say why; none for the
// lock, which the window answers with its read-only hint.
std::optional<DatabaseError> refusalError(WriteRefusal refusal);

// What a feature may do with the file: read only, write (unlocked), or nothing any more (the
// file was replaced or the window closed it, so every hold on it is revoked).
enum class WriteAccess { readOnly, writable, revoked };

// Held by a running write. While any ticket lives the gate reports `writing`; dropping the ticket
// (also when the task holding it fails or is abandoned) ends it, so a write can never leave the
// window stuck in `writing`.
class WriteTicket {
public:
    WriteTicket() = default;
    WriteTicket(WriteTicket&&) noexcept = default;
    WriteTicket& operator=(WriteTicket&&) noexcept = default;
    WriteTicket(const WriteTicket&) = delete;
    WriteTicket& operator=(const WriteTicket&) = delete;
    ~WriteTicket() = default;

    explicit operator bool() const { return hold_ != nullptr; }
    // Ends the write now.
    void release() { hold_.reset(); }

private:
    friend class WriteGate;
    explicit WriteTicket(std::shared_ptr<WriteGateHold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<WriteGateHold> hold_;
};

// The one way to write to an open database. Every write entry asks `refusal()` (or takes a
// ticket, which asks it) and writes only while it holds the ticket. The lock state lives here;
// everything else that depends on it (the writer's connection, plugin write access, the
// features of a window) follows `accessChanged`.
class WriteGate : public QObject {
    Q_OBJECT
public:
    // What a write was asked under, for writes that first ask the user: the answer counts only
    // while the same file is open in the same session.
    struct Binding {
        std::shared_ptr<DatabaseSession> session;
        std::uint64_t generation = 0;
        friend bool operator==(const Binding&, const Binding&) = default;
    };

    explicit WriteGate(OpenDatabase& database, QObject* parent = nullptr);
    ~WriteGate() override;

    bool unlocked() const { return unlocked_; }
    bool writing() const { return holds_ > 0; }
    WriteAccess access() const;

    // Why a write would be turned away now; none when it may go ahead.
    std::optional<WriteRefusal> refusal() const;
    // The same, for work that waits for the running write rather than being refused by it (the
    // new-row draft, opening the import sheet).
    std::optional<WriteRefusal> refusalIgnoringWriting() const;

    Binding binding() const;
    // Whether the window is asking the user a question before a write (a `WriteQuestion` lives).
    bool asking() const { return questions_ > 0; }
    // Held while the user is asked before a write, taken before the question opens: empty when
    // a write would be refused now, another question among the reasons. A question's event loop
    // may deliver another request of the window (a shortcut, a click); while the question lives
    // the gate refuses every other question and every write of the window, so one answer makes
    // one write.
    WriteQuestion ask();
    // Takes a ticket when nothing refuses the write and, given `expected`, the file and session
    // are still the ones it was asked under.
    WriteTicket take(const std::optional<Binding>& expected = std::nullopt);
    // Marks the window as writing while the lock itself changes; refuses nothing.
    WriteTicket hold();
    // Whether a write that does not mark the window as writing (a query on an unlocked window)
    // may go ahead: the same answer as `take`, without taking anything.
    bool permits(const std::optional<Binding>& expected = std::nullopt) const;

Q_SIGNALS:
    void unlockedChanged();
    void writingChanged();
    // The access features have (lock, unlock, revoke).
    void accessChanged(WriteAccess access);

private:
    friend class OpenDatabase;
    friend struct WriteGateHold;
    void setUnlocked(bool value);
    void revoke();
    // A new opening: locked, and no longer revoked.
    void restore();
    // Sets both states, then tells of what changed.
    void update(bool unlocked, bool revoked);
    void release();
    void endQuestion();

    OpenDatabase& database_;
    bool unlocked_ = false;
    bool revoked_ = false;
    int holds_ = 0;
    int questions_ = 0;
};

// A question the window asks before a write (see `WriteGate::ask`). Release it once answered,
// before the write it asked about takes its ticket with `binding()`.
class WriteQuestion {
public:
    WriteQuestion() = default;
    WriteQuestion(WriteQuestion&&) noexcept = default;
    WriteQuestion& operator=(WriteQuestion&&) noexcept = default;
    WriteQuestion(const WriteQuestion&) = delete;
    WriteQuestion& operator=(const WriteQuestion&) = delete;
    ~WriteQuestion() = default;

    explicit operator bool() const { return hold_ != nullptr; }
    // The file and session the question was asked about.
    const WriteGate::Binding& binding() const { return binding_; }
    // Ends the question now.
    void release() { hold_.reset(); }

private:
    friend class WriteGate;
    WriteQuestion(std::shared_ptr<WriteGateHold> hold, WriteGate::Binding binding)
        : hold_(std::move(hold)), binding_(std::move(binding)) {}
    std::shared_ptr<WriteGateHold> hold_;
    WriteGate::Binding binding_;
};

} // namespace orvik
