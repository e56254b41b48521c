// Commands sent straight to one node, as redis-cli would: a test's view of a server that does not
// go through the cluster or sentinel client it checks.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "redis/client.h"

namespace tarven::testing {

inline redis::Options DirectOptions(const std::string& address) {
  redis::Options o;
  o.address = address;
  o.dial_timeout = o.read_timeout = std::chrono::milliseconds(500);
  return o;
}

inline Result<redis::Reply> Direct(const std::string& address,
                                   const std::vector<std::string>& args) {
  redis::Client c(DirectOptions(address));
  return c.Command(Context::Background().WithTimeout(std::chrono::seconds(5)), args);
}

inline Result<std::vector<redis::Reply>> DirectPipeline(
    const std::string& address, const std::vector<std::vector<std::string>>& commands) {
  redis::Client c(DirectOptions(address));
  return c.Pipeline(Context::Background().WithTimeout(std::chrono::seconds(5)), commands);
}

}  // namespace tarven::testing
