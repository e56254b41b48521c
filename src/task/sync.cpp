/*
 * Takes a data sync request from JSON to the end of a loop over a fixed number of records.
 * HandleDataSync decodes the payload, validates it, fills in the batch size and calls syncData,
 * which gets its ranges from planSyncBatches and goes through them in order. The batch size must
 * be settled before syncData runs, because the planning divides by it. A rejected payload comes
 * back marked skip-retry, whereas an error from syncData is logged and returned as it is.
 */
#include "task/sync.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "task/payload.h"

namespace tarven::task {
namespace {

// validatePayload spells these names out again in its error text, so a change here needs one there
// too.
constexpr std::array<std::string_view, 3> kSyncTypes = {"sim_status", "flow_usage", "real_name"};

bool IsSyncType(std::string_view type) {
  for (std::string_view valid : kSyncTypes) {
    if (type == valid) return true;
  }
  return false;
}

}  // namespace

// Divides first and adds one batch for a remainder: a size of 200 gives 500 / 200 = 2 plus 1, so
// the plan is {1, 0, 200}, {2, 200, 200} and {3, 400, 100}. A size of 500 or more gives a single
// batch of 500.
std::vector<SyncBatch> planSyncBatches(int64_t batch_size) {
  // Written so that no batch size, however large, overflows.
  const int64_t batches =
      kSyncTotalRecords / batch_size + (kSyncTotalRecords % batch_size != 0 ? 1 : 0);
  std::vector<SyncBatch> plan;
  plan.reserve(static_cast<size_t>(batches));
  for (int64_t i = 0; i < batches; ++i) {
    // The offset stays below kSyncTotalRecords for each i, so the product cannot overflow and the
    // limit below is at least 1.
    const int64_t offset = i * batch_size;
    const int64_t limit = std::min(batch_size, kSyncTotalRecords - offset);
    plan.push_back({i + 1, offset, limit});
  }
  return plan;
}

Result<DataSyncPayload> decodeDataSyncPayload(std::string_view payload) {
  DataSyncPayload p;
  // An absent or null batch_size keeps the struct's 0, which HandleDataSync later replaces.
  Status decoded = DecodeJsonObject(payload, {{"request_id", &p.request_id},
                                              {"sync_type", &p.sync_type},
                                              {"start_date", &p.start_date},
                                              {"end_date", &p.end_date},
                                              {"batch_size", &p.batch_size}});
  if (!decoded.ok()) return decoded.error();
  return p;
}

Status validatePayload(const DataSyncPayload& payload) {
  if (payload.request_id.empty()) return Error("request_id 不能为空");
  // Tested apart from the list of types so that a missing sync_type gets its own message.
  if (payload.sync_type.empty()) return Error("sync_type 不能为空");
  if (!IsSyncType(payload.sync_type)) {
    return Error("sync_type 无效，必须为 sim_status, flow_usage, real_name 之一");
  }
  if (payload.start_date.empty()) return Error("start_date 不能为空");
  if (payload.end_date.empty()) return Error("end_date 不能为空");
  return Ok();
}

SyncHandler::SyncHandler(std::shared_ptr<database::DB> db, logger::Logger logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

std::shared_ptr<SyncHandler> NewSyncHandler(std::shared_ptr<database::DB> db,
                                            logger::Logger logger) {
  return std::make_shared<SyncHandler>(std::move(db), std::move(logger));
}

Status SyncHandler::HandleDataSync(const Context& ctx, const taskq::Task& task) const {
  Result<DataSyncPayload> payload = decodeDataSyncPayload(task.payload);
  if (!payload.ok()) {
    return RejectPayload(logger_, "解析数据同步任务载荷失败", payload.error(),
                         logger::String("task_id", task.id));
  }
  DataSyncPayload& p = *payload;
  if (Status valid = validatePayload(p); !valid.ok()) {
    return RejectPayload(logger_, "数据同步任务载荷验证失败", valid.error(),
                         logger::String("request_id", p.request_id));
  }
  // With 0, planSyncBatches would divide by zero. No upper bound is needed, since the plan cuts
  // each batch to the records left.
  if (p.batch_size <= 0) p.batch_size = kDefaultSyncBatchSize;
  logger_.Info(
      "开始处理数据同步任务",
      {logger::String("request_id", p.request_id), logger::String("sync_type", p.sync_type),
       logger::String("start_date", p.start_date), logger::String("end_date", p.end_date),
       logger::Int("batch_size", p.batch_size)});
  if (Status synced = syncData(ctx, p); !synced.ok()) {
    logger_.Error("数据同步失败",
                  {logger::Err(synced.error()), logger::String("request_id", p.request_id),
                   logger::String("sync_type", p.sync_type)});
    return synced;
  }
  logger_.Info("数据同步成功", {logger::String("request_id", p.request_id),
                                logger::String("sync_type", p.sync_type)});
  return Ok();
}

Status SyncHandler::syncData(const Context& ctx, const DataSyncPayload& p) const {
  const std::vector<SyncBatch> plan = planSyncBatches(p.batch_size);
  const auto total_batches = static_cast<int64_t>(plan.size());
  for (const SyncBatch& b : plan) {
    // Nothing records which batches ran, so a new attempt at the task starts from batch 1.
    if (std::optional<Error> ended = ctx.Err()) return *ended;
    logger_.Debug("同步批次",
                  {logger::String("sync_type", p.sync_type), logger::Int("batch", b.batch),
                   logger::Int("total_batches", total_batches), logger::Int("offset", b.offset),
                   logger::Int("limit", b.limit)});
    std::this_thread::sleep_for(kSyncBatchDelay);
  }
  logger_.Info("批量同步完成", {logger::String("sync_type", p.sync_type),
                                logger::Int("total_records", kSyncTotalRecords),
                                logger::Int("batches", total_batches)});
  return Ok();
}

}  // namespace tarven::task
