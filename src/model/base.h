// What every record of the platform schema begins with, and the import-job status codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarven::model {

using Time = std::chrono::system_clock::time_point;

// The standard record columns: id, created_at, updated_at, deleted_at. A row whose deleted_at is
// set counts as deleted, and every statement of the stores leaves such rows alone.
struct Model {
  uint64_t id = 0;  // assigned by the database on insert and written back
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::optional<Time> deleted_at;
};

// The creator/updater pair that follows the standard columns.
struct BaseModel {
  uint64_t creator = 0;  // 创建人ID
  uint64_t updater = 0;  // 更新人ID
};

// Status codes of card and device import jobs; a job only moves forward (1 → 2 → 3 or 4).
inline constexpr int kImportTaskStatusPending = 1;
inline constexpr int kImportTaskStatusProcessing = 2;
inline constexpr int kImportTaskStatusCompleted = 3;
inline constexpr int kImportTaskStatusFailed = 4;

}  // namespace tarven::model
