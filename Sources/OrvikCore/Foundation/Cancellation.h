#pragma once

#include <QException>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvik {

// Thrown when work stops because its task was cancelled. Views ignore it silently.
class Cancelled : public QException {
public:
    const char* what() const noexcept override { return "Cancelled"; }
    void raise() const override { throw *this; }
    Cancelled* clone() const override { return new Cancelled(*this); }
};

// A shared cancellation flag. Copies share one state: cancelling any copy cancels all. Work
// tests it where it can stop safely; callbacks registered with onCancel run once, on the thread
// that cancels (or at once, when registered after the cancel).
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const noexcept;
    void throwIfCancelled() const; // throws Cancelled

    // Keeps a callback registered while the returned object lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class CancellationToken;
        struct State;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    // The token of the task running on the calling thread (a serial-executor job), or an
    // uncancelled token when the thread runs none.
    static CancellationToken current();
    // Throws Cancelled when the calling task has been cancelled.
    static void checkCurrent();

    // Makes `token` the current one on this thread while the scope lives.
    class Scope {
    public:
        explicit Scope(const CancellationToken& token);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const CancellationToken* previous_;
    };

    bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

private:
    std::shared_ptr<Registration::State> state_;
};

} // namespace orvik
