// What each worker slot is doing, for the heartbeat. Safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taskq/task_info.h"

namespace taskq {

struct SlotTask {
  std::string queue;
  std::string id;
  std::string type;
  SysTime started_at;
};

class SlotBoard {
 public:
  // Each slot starts empty. The vector is never resized, so a slot number must lie in [0, slots);
  // indexing does no bounds check.
  explicit SlotBoard(int slots) : slots_(static_cast<size_t>(slots)) {}
  void Set(int slot, SlotTask task) {
    std::lock_guard lock(mu_);
    slots_[static_cast<size_t>(slot)] = std::move(task);
  }
  void Clear(int slot) {
    std::lock_guard lock(mu_);
    slots_[static_cast<size_t>(slot)].reset();
  }
  // Copies the whole board under the lock, so the caller gets one consistent moment and reads it
  // without holding up the slots.
  std::vector<std::optional<SlotTask>> Snapshot() {
    std::lock_guard lock(mu_);
    return slots_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<SlotTask>> slots_;
};

}  // namespace taskq
