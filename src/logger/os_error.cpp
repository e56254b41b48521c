#include "logger/os_error.h"

#include <cstring>
#include <string>

namespace tarven::logger {

Error OsError(std::string_view what, int err) {
  char text[256];
  // The GNU strerror_r returns the text, which may or may not live in `text`.
  const char* message = strerror_r(err, text, sizeof text);
  return Error::Wrap(what, Error(std::string(message)));
}

}  // namespace tarven::logger
