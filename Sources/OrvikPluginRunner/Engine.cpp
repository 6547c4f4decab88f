#include "Engine.h"

namespace orvik::runner {

struct Engine::State {};
Engine::Engine() = default;
Engine::~Engine() = default;
bool Engine::start() { return false; }
int Engine::run(Channel&) { return 1; }

} // namespace orvik::runner
