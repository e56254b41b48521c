// SHA-256 and HMAC-SHA-256 for request signing (OpenSSL EVP).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::storage {

// The digest as lower-case hex.
Result<std::string> Sha256Hex(std::string_view data);
// The raw 32-byte MAC.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace tarven::storage
