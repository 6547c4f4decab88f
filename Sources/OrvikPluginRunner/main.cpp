// OrvikPluginRunner: runs one plugin request in a sandbox and exits.

#include "Engine.h"
#include "RunnerFrames.h"
#include "Sandbox.h"

#include <unistd.h>

int main() {
    orvik::runner::ProtocolDescriptors protocol;
    if (!orvik::runner::moveProtocol(protocol))
        return 70;
    orvik::runner::Engine engine;
    if (!engine.start())
        return 71;
    if (!orvik::runner::enter(protocol))
        return 72;
    orvik::runner::Channel channel(protocol.request, protocol.reply);
    // Ends at once, without tearing the engine down: the reply is out, and teardown would only make
    // calls the sandbox need not allow.
    _exit(engine.run(channel));
}
