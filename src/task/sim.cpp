/*
 * Takes one SIM status request from raw JSON to the end of its batch loop. HandleSIMStatusSync
 * decodes and validates the payload, then hands syncAndReport to RunOnceForRequest, which calls it
 * only when the request's lock was free. syncAndReport logs the start and the outcome around
 * syncSIMStatus, which walks the ranges from planSIMBatches and stops early when the context has
 * ended. An error from that loop travels back unchanged through the lock wrapper, which first
 * tries to delete the lock so that a retry can run.
 */
#include "task/sim.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "task/payload.h"
#include "task/task_lock.h"

namespace tarven::task {

std::vector<SIMBatch> planSIMBatches(size_t count) {
  std::vector<SIMBatch> plan;
  // Rounds up so that a short last batch is counted: 250 ICCIDs give (250 + 99) / 100 = 3 batches,
  // [0, 100), [100, 200) and [200, 250). A count of 0 gives an empty plan.
  plan.reserve((count + kSIMBatchSize - 1) / kSIMBatchSize);
  for (size_t start = 0; start < count; start += kSIMBatchSize) {
    plan.push_back({start, std::min(start + kSIMBatchSize, count)});
  }
  return plan;
}

Result<SIMStatusSyncPayload> decodeSIMStatusSyncPayload(std::string_view payload) {
  SIMStatusSyncPayload p;
  Status decoded = DecodeJsonObject(
      payload,
      {{"request_id", &p.request_id}, {"iccids", &p.iccids}, {"force_sync", &p.force_sync}});
  if (!decoded.ok()) return decoded.error();
  return p;
}

Status validatePayload(const SIMStatusSyncPayload& payload) {
  if (payload.request_id.empty()) return Error("request_id 不能为空");
  if (payload.iccids.empty()) return Error("iccids 不能为空");
  if (payload.iccids.size() > kMaxSIMSyncICCIDs) {
    return Error("单次同步 ICCID 数量不能超过 1000");
  }
  return Ok();
}

SIMHandler::SIMHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                       logger::Logger logger)
    : db_(std::move(db)), redis_(std::move(redis)), logger_(std::move(logger)) {}

std::shared_ptr<SIMHandler> NewSIMHandler(std::shared_ptr<database::DB> db,
                                          std::shared_ptr<redis::Client> redis,
                                          logger::Logger logger) {
  return std::make_shared<SIMHandler>(std::move(db), std::move(redis), std::move(logger));
}

Status SIMHandler::HandleSIMStatusSync(const Context& ctx, const taskq::Task& task) const {
  Result<SIMStatusSyncPayload> payload = decodeSIMStatusSyncPayload(task.payload);
  if (!payload.ok()) {
    // Logs the task's id, because a payload that failed to decode may have yielded no request_id.
    return RejectPayload(logger_, "解析 SIM 状态同步任务载荷失败", payload.error(),
                         logger::String("task_id", task.id));
  }
  const SIMStatusSyncPayload& p = *payload;
  // Validation comes before the lock is taken, so a rejected payload does not use up its request
  // identifier.
  if (Status valid = validatePayload(p); !valid.ok()) {
    return RejectPayload(logger_, "SIM 状态同步任务载荷验证失败", valid.error(),
                         logger::String("request_id", p.request_id));
  }
  // The lambda can capture by reference because RunOnceForRequest calls it before returning, while
  // `payload` is still in scope.
  return RunOnceForRequest(ctx, *redis_, logger_, p.request_id,
                           logger::Int("iccid_count", static_cast<int64_t>(p.iccids.size())),
                           [&] { return syncAndReport(ctx, p); });
}

Status SIMHandler::syncAndReport(const Context& ctx, const SIMStatusSyncPayload& p) const {
  const auto iccid_count = static_cast<int64_t>(p.iccids.size());
  logger_.Info("开始处理 SIM 卡状态同步任务",
               {logger::String("request_id", p.request_id), logger::Int("iccid_count", iccid_count),
                logger::Bool("force_sync", p.force_sync)});
  if (Status synced = syncSIMStatus(ctx, p); !synced.ok()) {
    logger_.Error("SIM 卡状态同步失败",
                  {logger::Err(synced.error()), logger::String("request_id", p.request_id)});
    return synced;
  }
  logger_.Info("SIM 卡状态同步成功", {logger::String("request_id", p.request_id),
                                      logger::Int("iccid_count", iccid_count)});
  return Ok();
}

Status SIMHandler::syncSIMStatus(const Context& ctx, const SIMStatusSyncPayload& p) const {
  for (const SIMBatch& b : planSIMBatches(p.iccids.size())) {
    // The error makes RunOnceForRequest give the lock back. Progress is not recorded, so a retry
    // starts again at the first batch.
    if (std::optional<Error> ended = ctx.Err()) return *ended;
    logger_.Debug("同步 SIM 卡状态批次",
                  {logger::Int("batch_start", static_cast<int64_t>(b.start)),
                   logger::Int("batch_end", static_cast<int64_t>(b.end)),
                   logger::Int("batch_size", static_cast<int64_t>(b.end - b.start))});
    std::this_thread::sleep_for(kSIMBatchDelay);
  }
  logger_.Info("SIM 卡状态批量同步完成",
               {logger::Int("total_iccids", static_cast<int64_t>(p.iccids.size())),
                logger::Int("batch_size", static_cast<int64_t>(kSIMBatchSize))});
  return Ok();
}

}  // namespace tarven::task
