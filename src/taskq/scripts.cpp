/*
 * Builds the shared script objects from the embedded sources on the first call.
 */
#include "taskq/scripts.h"

#include "taskq/embedded_scripts.h"

namespace taskq {

Scripts& SharedScripts() {
  // Filled by position and all of one type, so the order must match the fields of Scripts; kDelete
  // goes to remove.
  static Scripts s{
      tarven::redis::Script(std::string(scripts::kEnqueue)),
      tarven::redis::Script(std::string(scripts::kExchange)),
      tarven::redis::Script(std::string(scripts::kRenew)),
      tarven::redis::Script(std::string(scripts::kForward)),
      tarven::redis::Script(std::string(scripts::kTrim)),
      tarven::redis::Script(std::string(scripts::kCancel)),
      tarven::redis::Script(std::string(scripts::kDelete)),
      tarven::redis::Script(std::string(scripts::kMove)),
  };
  return s;
}

}  // namespace taskq
