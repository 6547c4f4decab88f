#include "Sandbox.h"

namespace orvik::runner {

bool moveProtocol(ProtocolDescriptors&) { return false; }
bool enter(const ProtocolDescriptors&) { return false; }

} // namespace orvik::runner
