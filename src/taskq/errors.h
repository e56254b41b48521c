// Errors of the task queue that callers and handlers may test for with Error::Is.
#pragma once

#include "common/error.h"

namespace taskq {

// The attempt lost its lease (it stalled or was cut off from Redis and the task was recovered,
// or its lease ran out while Redis was unreachable). The handler's context ends with it, and a
// recovered task's last error is its text.
inline const tarven::ErrorKind kLeaseExpired{"task lease expired"};
// The task was cancelled through the inspector; the handler's context ends with it and the task
// is archived with its text.
inline const tarven::ErrorKind kTaskCanceled{"task canceled"};
// The handler threw; the text of the error names what was thrown.
inline const tarven::ErrorKind kHandlerCrashed{"handler crashed"};
// Start or Run on a server that is running or closed.
inline const tarven::ErrorKind kServerState{"server state"};

}  // namespace taskq
