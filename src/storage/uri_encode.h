// Percent-encoding as Signature Version 4 requires it: every byte except A-Z a-z 0-9 - . _ ~ is
// written as %XX with upper-case hex. The same text goes on the wire and into the signature,
// so the server sees exactly what was signed.
#pragma once

#include <string>
#include <string_view>

namespace tarven::storage {

// For query names and values: "/" is encoded too.
std::string UriEncode(std::string_view text);
// For object keys in a path: "/" is kept, everything else as UriEncode.
std::string UriEncodePath(std::string_view text);

}  // namespace tarven::storage
