// The "sim:status:sync" task: refreshes the status of a list of SIM cards, in batches of 100
// ICCIDs, at most once per request identifier. The batch work is a placeholder: each batch is
// only logged and waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"
#include "redis/client.h"
#include "taskq/handler.h"

namespace tarven::database {
class DB;
}

namespace tarven::task {

// The payload of a "sim:status:sync" task.
struct SIMStatusSyncPayload {
  std::string request_id{};           // "request_id", the key of the idempotency lock
  std::vector<std::string> iccids{};  // "iccids", not checked, processed in the order given
  bool force_sync = false;            // "force_sync", only logged
};

inline constexpr size_t kSIMBatchSize = 100;
inline constexpr size_t kMaxSIMSyncICCIDs = 1000;
// How long the placeholder work of one batch takes.
inline constexpr std::chrono::milliseconds kSIMBatchDelay{200};

// One batch of ICCIDs: positions [start, end) of the list.
struct SIMBatch {
  size_t start;
  size_t end;
  bool operator==(const SIMBatch&) const = default;
};

// The batches of kSIMBatchSize (the last one shorter) that cover `count` ICCIDs.
std::vector<SIMBatch> planSIMBatches(size_t count);

Result<SIMStatusSyncPayload> decodeSIMStatusSyncPayload(std::string_view payload);

// The first rule that `payload` breaks: request_id present, 1 to kMaxSIMSyncICCIDs ICCIDs.
Status validatePayload(const SIMStatusSyncPayload& payload);

// Stateless; safe to run any number of tasks at once.
class SIMHandler {
 public:
  SIMHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
             logger::Logger logger);

  // Success when every batch ran or the request was already carried out; an error marked
  // skip-retry for a payload that cannot be decoded or is invalid; otherwise the lock error or
  // the context's error when it ended before a batch, for the queue to retry.
  Status HandleSIMStatusSync(const Context& ctx, const taskq::Task& task) const;

 private:
  Status syncAndReport(const Context& ctx, const SIMStatusSyncPayload& payload) const;
  // Checks `ctx` before each batch, never during a batch's wait.
  Status syncSIMStatus(const Context& ctx, const SIMStatusSyncPayload& payload) const;

  std::shared_ptr<database::DB> db_;  // for the real synchronisation; unused by the placeholder
  std::shared_ptr<redis::Client> redis_;
  logger::Logger logger_;
};

std::shared_ptr<SIMHandler> NewSIMHandler(std::shared_ptr<database::DB> db,
                                          std::shared_ptr<redis::Client> redis,
                                          logger::Logger logger);

}  // namespace tarven::task
