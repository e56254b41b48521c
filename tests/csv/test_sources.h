// Byte sources for feeding the CSV reader in tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "csv/byte_source.h"

namespace tarven::csv::testing {

// Serves a string, at most `chunk` bytes per read, so a test can move the read boundaries.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = kAnySize)
      : data_(std::move(data)), chunk_(chunk) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  static constexpr size_t kAnySize = static_cast<size_t>(-1);

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Plays a script of reads: a step hands out its bytes (shorter than a read buffer), or ends the
// input when it is empty, or fails with "disk gone" when it is absent. Once the script is used
// up its last step repeats.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<std::string>> steps)
      : steps_(std::move(steps)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    ++reads_;
    const std::optional<std::string>& step = steps_[std::min(next_++, steps_.size() - 1)];
    if (!step) return Error("disk gone");
    const size_t n = std::min(size, step->size());
    std::memcpy(buffer, step->data(), n);
    return n;
  }

  int reads() const { return reads_; }

 private:
  std::vector<std::optional<std::string>> steps_;
  size_t next_ = 0;
  int reads_ = 0;
};

}  // namespace tarven::csv::testing
