// The hash slot of a key, as a Redis Cluster computes it: CRC16 (the XMODEM variant: polynomial
// 0x1021, initial value 0, no reflection) of the key modulo 16384. When the key holds a hash tag,
// a "{" followed later by a "}" with at least one byte between them, only the bytes between the
// first "{" and the first "}" after it are hashed, so "tq:{q}:pending" and "tq:{q}:active" share
// a slot. Pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarven::redis {

inline constexpr int kSlotCount = 16384;

uint16_t Crc16(std::string_view bytes);

// The part of the key that is hashed: its hash tag, or the whole key.
std::string_view HashedPart(std::string_view key);

int KeySlot(std::string_view key);

}  // namespace tarven::redis
