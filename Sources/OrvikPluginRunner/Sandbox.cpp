#include "Sandbox.h"

#include <fcntl.h>
#include <unistd.h>

namespace orvik::runner {

bool moveProtocol(ProtocolDescriptors& descriptors) {
    descriptors.request = fcntl(0, F_DUPFD_CLOEXEC, 10);
    descriptors.reply = fcntl(1, F_DUPFD_CLOEXEC, 10);
    if (descriptors.request < 0 || descriptors.reply < 0)
        return false;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
        return false;
    if (null > 2)
        close(null);
    return true;
}

// Not confined yet.
bool enter(const ProtocolDescriptors&) { return true; }

} // namespace orvik::runner
