// The "data:sync" task: synchronises one kind of card data over a date range, in batches. The
// batch work is a placeholder: a fixed workload of 500 records, each batch only logged and waited
// for. No idempotency lock is taken: two tasks of one request both run in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"
#include "taskq/handler.h"

namespace tarven::database {
class DB;
}

namespace tarven::task {

// The payload of a "data:sync" task.
struct DataSyncPayload {
  std::string request_id{};  // "request_id"
  std::string sync_type{};   // "sync_type": "sim_status", "flow_usage" or "real_name"
  std::string start_date{};  // "start_date", not parsed
  std::string end_date{};    // "end_date", not parsed
  int64_t batch_size = 0;    // "batch_size"; 0 or less means kDefaultSyncBatchSize
};

inline constexpr int64_t kSyncTotalRecords = 500;
inline constexpr int64_t kDefaultSyncBatchSize = 100;
// How long the placeholder work of one batch takes.
inline constexpr std::chrono::milliseconds kSyncBatchDelay{200};

// One batch of the workload: its number counting from 1, its first record and its record count.
struct SyncBatch {
  int64_t batch;
  int64_t offset;
  int64_t limit;
  bool operator==(const SyncBatch&) const = default;
};

// The batches that cover kSyncTotalRecords records. REQUIRES: batch_size > 0.
std::vector<SyncBatch> planSyncBatches(int64_t batch_size);

Result<DataSyncPayload> decodeDataSyncPayload(std::string_view payload);

// The first rule that `payload` breaks: request_id and sync_type present, sync_type one of the
// three types (case-sensitive), start_date and end_date present, checked in that order.
Status validatePayload(const DataSyncPayload& payload);

// Stateless; safe to run any number of tasks at once.
class SyncHandler {
 public:
  SyncHandler(std::shared_ptr<database::DB> db, logger::Logger logger);

  // Success when every batch ran; an error marked skip-retry for a payload that cannot be
  // decoded or is invalid; the context's error when it ended before a batch.
  Status HandleDataSync(const Context& ctx, const taskq::Task& task) const;

 private:
  // Checks `ctx` before each batch, never during a batch's wait. REQUIRES: batch size settled.
  Status syncData(const Context& ctx, const DataSyncPayload& payload) const;

  std::shared_ptr<database::DB> db_;  // for the real synchronisation; unused by the placeholder
  logger::Logger logger_;
};

std::shared_ptr<SyncHandler> NewSyncHandler(std::shared_ptr<database::DB> db,
                                            logger::Logger logger);

}  // namespace tarven::task
