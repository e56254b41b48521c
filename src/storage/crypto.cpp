/*
 * Wraps OpenSSL's one-shot digest and MAC calls, which write raw bytes to a stack buffer and
 * report the length used; a failure becomes an Error without OpenSSL's own reason.
 */
#include "storage/crypto.h"

#include <openssl/evp.h>

namespace tarven::storage {

Result<std::string> Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return Error("sha256 digest failed");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t size = 0;
  // The null arguments select the default library context and properties, with no extra
  // parameters.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &size) == nullptr) {
    return Error("hmac-sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes; 0xaf gives 'a', then
  // 'f'.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace tarven::storage
