// The parts of an HTTP exchange that the signer and the transport share.
#pragma once

#include <string>
#include <vector>

namespace tarven::storage {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct QueryParam {
  std::string name;  // not encoded
  std::string value;
};

}  // namespace tarven::storage
