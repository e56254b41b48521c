// The byte source and byte sink that object transfers read from and write into.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tarven::storage {

// Fills a prefix of the buffer and returns how many bytes it wrote; 0 means the end of the data.
// An error ends the transfer.
using ByteSource = std::function<Result<size_t>(std::span<char> buffer)>;

// Takes the next chunk of an object's bytes. An error ends the transfer.
using ByteSink = std::function<Status(std::string_view chunk)>;

}  // namespace tarven::storage
