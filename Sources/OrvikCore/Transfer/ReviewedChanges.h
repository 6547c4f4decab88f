#pragma once

#include "OrvikCore/Database/CancellationHandle.h"

#include <memory>

namespace orvik {

// Stand-in: holds only what the window needs until reviewed bulk changes are built.
// The worker of a window's guided changes; `cancellation()` interrupts its running statement from
// any thread.
class ReviewedChanges {
public:
    ReviewedChanges() = default;
    ReviewedChanges(const ReviewedChanges&) = delete;
    ReviewedChanges& operator=(const ReviewedChanges&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

private:
    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
};

} // namespace orvik
