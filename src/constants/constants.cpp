/*
 * Builds a lock key by appending the identifier to a fixed prefix.
 */
#include "constants/constants.h"

namespace tarven::constants {

std::string RedisTaskLockKey(std::string_view requestID) {
  std::string key = "task:lock:";
  key.append(requestID);
  return key;
}

}  // namespace tarven::constants
