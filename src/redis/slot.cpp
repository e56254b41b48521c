/*
 * Maps a key to its cluster slot in three steps: HashedPart picks the bytes, Crc16 hashes them,
 * KeySlot takes the remainder.
 */
#include "redis/slot.h"

namespace tarven::redis {

uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Only the first "{" counts: "a{}{b}" has an empty tag there, so the whole key is hashed.
std::string_view HashedPart(std::string_view key) {
  const auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  const auto close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

int KeySlot(std::string_view key) {
  return Crc16(HashedPart(key)) % kSlotCount;
}

}  // namespace tarven::redis
