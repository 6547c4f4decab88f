/*
 * Implements a cancellation flag with callbacks, shared by the copies of a token, and a per-thread
 * pointer to the current token. Setting the flag and adding a callback happen under one mutex, so
 * a callback is either in the list that cancel takes or is run at once by onCancel.
 */
#include "OrvikCore/Foundation/Cancellation.h"

#include <utility>

namespace orvik {

struct CancellationToken::Registration::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

namespace {
thread_local const CancellationToken* currentToken = nullptr;
}

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true))
            return;
        // Taken out under the lock but run after it, so a callback may register or drop callbacks
        // on this token without deadlock. From here on, dropping a registration no longer holds
        // its callback back.
        callbacks.swap(state_->callbacks);
    }
    for (auto& entry : callbacks)
        entry.second();
}

bool CancellationToken::isCancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw Cancelled();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            Registration registration;
            registration.state_ = state_;
            registration.id_ = state_->nextId++;
            state_->callbacks.emplace_back(registration.id_, std::move(callback));
            return registration;
        }
    }
    callback();
    return {};
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Takes over the old registration so that its callback is removed at the end of this
        // block; overwriting state_ alone would leave it in the list.
        Registration old(std::move(*this));
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

CancellationToken::Registration::~Registration() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    auto& callbacks = state_->callbacks;
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
        if (it->first == id_) {
            callbacks.erase(it);
            break;
        }
}

CancellationToken CancellationToken::current() {
    if (currentToken)
        return *currentToken;
    return {};
}

void CancellationToken::checkCurrent() {
    if (currentToken)
        currentToken->throwIfCancelled();
}

// Only the address is kept, so the token must outlive the scope. Nested scopes must end in reverse
// order for the right pointer to come back.
CancellationToken::Scope::Scope(const CancellationToken& token) : previous_(currentToken) { currentToken = &token; }

CancellationToken::Scope::~Scope() { currentToken = previous_; }

} // namespace orvik
