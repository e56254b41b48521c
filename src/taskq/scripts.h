// The protocol's Lua scripts, ready to run with EVALSHA (loaded on first use, reloaded after
// NOSCRIPT). Shared by the client, the server and the inspector.
#pragma once

#include "redis/script.h"

namespace taskq {

struct Scripts {
  tarven::redis::Script enqueue, exchange, renew, forward, trim, cancel, remove, move;
};

// The process-wide set of scripts.
Scripts& SharedScripts();

}  // namespace taskq
