#pragma once

#include "OrvikCore/Database/CancellationHandle.h"

#include <memory>

namespace orvik {

// Stand-in: holds only what the window needs until CSV import and export are built.
// The worker of a window's imports and exports; `cancellation()` interrupts its running statement
// from any thread.
class FileTransfer {
public:
    FileTransfer() = default;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    const std::shared_ptr<CancellationHandle>& cancellation() const noexcept { return cancellation_; }

private:
    const std::shared_ptr<CancellationHandle> cancellation_ = std::make_shared<CancellationHandle>();
};

} // namespace orvik
