/*
 * Runs a device import job from queue message to final status. HandleDeviceImport takes the job
 * up, has its file fetched and parsed, and passes the rows on in batches. For each batch the
 * existing devices, the cards and their bindings are looked up first; the rows are then decided
 * one by one, in file order, against those answers. Each accepted row gets its own transaction, so
 * a failing row leaves earlier devices stored. One result object gathers the outcome of all
 * batches and is written to the job before its final status.
 */
#include "task/device_import.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "datapermission/datapermission.h"
#include "model/device.h"
#include "model/device_sim_binding.h"
#include "task/payload.h"

namespace tarven::task {

using model::DeviceImportTask;

namespace {

// The separator goes in only once there is text, so two issues give "A不存在, B已绑定" and a single one
// stands alone.
std::string joinIssues(const std::vector<std::string>& issues) {
  std::string joined;
  for (const std::string& issue : issues) {
    if (!joined.empty()) joined += ", ";
    joined += issue;
  }
  return joined;
}

// The cards of one batch's rows: their ids by ICCID, and which of them are bound already.
struct batchCards {
  // Keyed by the ICCID text, which must equal the file's cell exactly to be found.
  std::unordered_map<std::string, uint64_t> idByICCID;
  // Starts as the database's answer and grows as rows of the batch are stored. A card is usable
  // when it has an id above and is not in this set.
  std::unordered_set<std::string> bound;
};

}  // namespace

DeviceImportHandler::DeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      importTaskStore_(importTaskStore),
      deviceStore_(deviceStore),
      deviceSimBindingStore_(deviceSimBindingStore),
      iotCardStore_(iotCardStore),
      storageService_(std::move(storageService)),
      logger_(std::move(logger)) {}

std::shared_ptr<DeviceImportHandler> NewDeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger) {
  return std::make_shared<DeviceImportHandler>(std::move(db), std::move(redis), importTaskStore,
                                               deviceStore, deviceSimBindingStore, iotCardStore,
                                               std::move(storageService), std::move(logger));
}

Status DeviceImportHandler::HandleDeviceImport(const Context& ctx, const taskq::Task& task) const {
  // Everything after this uses the derived context instead of ctx, so lookups and writes run under
  // the same data permission setting.
  const Context work = datapermission::SkipDataPermission(ctx);
  Result<uint64_t> id = decodeImportTaskID(task.payload);
  if (!id.ok()) {
    return RejectPayload(logger_, "解析设备导入任务载荷失败", id.error(),
                         logger::String("task_id", task.id));
  }
  Result<std::optional<DeviceImportTask>> taken =
      takeUpImportJob(importTaskStore_, work, *id, logger_);
  if (!taken.ok()) return taken.error();
  // No job in the result means there is nothing to take up, so the run ends here without touching
  // the job's counts or status.
  if (!taken->has_value()) return Ok();
  const DeviceImportTask& job = **taken;

  logger_.Info("开始处理设备导入任务",
               {logger::Uint("task_id", job.id), logger::String("task_no", job.task_no),
                logger::String("storage_key", job.storage_key)});
  Result<parsedDeviceFile> parsed = downloadAndParseCSV(work, job);
  // A file that cannot be fetched or parsed ends the job at this point, before any device is
  // created.
  if (!parsed.ok()) return failImportJob(importTaskStore_, work, job.id, parsed.error(), logger_);

  const deviceImportResult result = processImport(work, job, parsed->rows);
  (void)importTaskStore_.UpdateResult(work, job.id, parsed->totalCount, result.successCount,
                                      result.skipCount, result.failCount, result.skippedItems,
                                      result.failedItems);
  // The final status depends on successes and failures alone; skipped rows have no say in it.
  const ImportOutcome outcome = finalImportStatus(result.successCount, result.failCount);
  (void)importTaskStore_.UpdateStatus(work, job.id, outcome.status, outcome.error_message);
  logger_.Info(
      "设备导入任务完成",
      {logger::Uint("task_id", job.id), logger::Int("success_count", result.successCount),
       logger::Int("skip_count", result.skipCount), logger::Int("fail_count", result.failCount)});
  return Ok();
}

Result<parsedDeviceFile> DeviceImportHandler::downloadAndParseCSV(
    const Context& ctx, const DeviceImportTask& job) const {
  parsedDeviceFile parsed;
  // Parsing happens inside the callback, while the source is at hand. The rows are moved out into
  // `parsed`, and a parse error travels back through `read` like a storage error.
  Status read = readStoredFile(ctx, storageService_.get(), job.storage_key,
                               [&](csv::ByteSource& source) -> Status {
                                 Result<parsedDeviceFile> rows = parseDeviceCSV(source);
                                 if (!rows.ok()) return rows.error();
                                 parsed = std::move(*rows);
                                 return Ok();
                               });
  if (!read.ok()) return read.error();
  return parsed;
}

deviceImportResult DeviceImportHandler::processImport(const Context& ctx,
                                                      const DeviceImportTask& job,
                                                      std::span<const deviceRow> rows) const {
  deviceImportResult result;
  for (size_t i = 0; i < rows.size(); i += kDeviceImportBatchSize) {
    // The last batch is cut to what is left, since subspan must not reach past the end: 250 rows
    // make batches of 100, 100 and 50.
    processBatch(ctx, job, rows.subspan(i, std::min(kDeviceImportBatchSize, rows.size() - i)),
                 result);
  }
  return result;
}

// Gives every row of the batch exactly one outcome: created, skipped or failed. Nothing is
// returned to the caller, so a problem in one batch never stops the next.
void DeviceImportHandler::processBatch(const Context& ctx, const DeviceImportTask& job,
                                       std::span<const deviceRow> batch,
                                       deviceImportResult& result) const {
  std::vector<std::string> deviceNos;
  std::vector<std::string> iccids;
  for (const deviceRow& row : batch) {
    deviceNos.push_back(row.DeviceNo);
    iccids.insert(iccids.end(), row.ICCIDs.begin(), row.ICCIDs.end());
  }
  // Asked afresh for every batch, so devices committed by earlier batches are found too and a
  // repeat of their number further down the file is skipped.
  Result<std::unordered_set<std::string>> existing =
      deviceStore_.ExistsByDeviceNoBatch(ctx, deviceNos);
  // Without this answer new devices cannot be told from existing ones, so the whole batch is
  // marked failed and no device of it is created.
  if (!existing.ok()) {
    logger_.Error("检查设备是否存在失败", {logger::Err(existing.error())});
    for (const deviceRow& row : batch)
      result.addFailed(row.Line, row.DeviceNo, "", "数据库查询失败");
    return;
  }

  // A failed lookup leaves its part empty: every card then counts as missing, or as unbound.
  batchCards cards;
  // Rows without cards need neither lookup, so a batch made up only of such rows skips both.
  if (!iccids.empty()) {
    Result<std::vector<model::IotCard>> found = iotCardStore_.GetByICCIDs(ctx, iccids);
    if (found.ok()) {
      for (const model::IotCard& card : *found)
        cards.idByICCID.emplace(card.iccid, card.id);
    } else {
      logger_.Error("查询卡信息失败", {logger::Err(found.error())});
    }
    Result<std::unordered_set<std::string>> bound =
        deviceSimBindingStore_.GetBoundICCIDs(ctx, iccids);
    if (bound.ok()) {
      cards.bound = std::move(*bound);
    } else {
      logger_.Error("查询卡绑定状态失败", {logger::Err(bound.error())});
    }
  }

  for (const deviceRow& row : batch) {
    // Decided before the cards are examined, so a skipped row claims none of its cards and later
    // rows can still use them.
    if (existing->contains(row.DeviceNo)) {
      result.addSkipped(row.Line, row.DeviceNo, "", "设备号已存在");
      continue;
    }
    std::vector<std::string> issues;
    // These point into the batch's rows, which outlive the loop, and run parallel to usableIDs:
    // the ids are for the bindings, the texts for the bound set.
    std::vector<const std::string*> usableICCIDs;
    std::vector<uint64_t> usableIDs;
    for (const std::string& iccid : row.ICCIDs) {
      auto card = cards.idByICCID.find(iccid);
      // Existence is tested first, so a card without an id is reported as missing whatever the
      // bound set says.
      if (card == cards.idByICCID.end()) {
        issues.push_back(iccid + "不存在");
      } else if (cards.bound.contains(iccid)) {
        issues.push_back(iccid + "已绑定");
      } else {
        usableICCIDs.push_back(&iccid);
        usableIDs.push_back(card->second);
      }
    }
    // Only a row that names cards and can use none of them fails here. A row naming no cards gets
    // a device without bindings, and one with two usable cards out of three gets a device with
    // those two; the issues are reported only when nothing is usable.
    if (!row.ICCIDs.empty() && usableIDs.empty()) {
      result.addFailed(row.Line, row.DeviceNo, "", "所有指定的卡都不可用: " + joinIssues(issues));
      continue;
    }
    // On failure the row's cards are not added to the bound set, so a later row of the batch may
    // still take them.
    if (Status created = createDevice(ctx, job, row, usableIDs); !created.ok()) {
      logger_.Error("创建设备失败",
                    {logger::String("device_no", row.DeviceNo), logger::Err(created.error())});
      result.addFailed(row.Line, row.DeviceNo, "", "数据库写入失败: " + created.error().message());
      continue;
    }
    // Later rows of the batch must find these cards taken.
    for (const std::string* iccid : usableICCIDs)
      cards.bound.insert(*iccid);
    ++result.successCount;
  }
}

Status DeviceImportHandler::createDevice(const Context& ctx, const DeviceImportTask& job,
                                         const deviceRow& row,
                                         std::span<const uint64_t> cardIDs) const {
  Result<database::Tx> tx = db_->Begin(ctx);
  if (!tx.ok()) return tx.error();
  model::Device device;
  device.device_no = row.DeviceNo;
  device.device_name = row.DeviceName;
  device.device_model = row.DeviceModel;
  device.device_type = row.DeviceType;
  device.max_sim_slots = row.MaxSimSlots;
  device.manufacturer = row.Manufacturer;
  device.batch_no = job.batch_no;
  device.status = 1;
  device.creator = job.creator;
  device.updater = job.creator;
  // The stores are made on the transaction, not taken from the members, so that both inserts
  // belong to it. The device must be created first because the bindings below need its id.
  if (Status s = store::NewDeviceStore(*tx, nullptr).Create(ctx, device); !s.ok()) return s;

  // Taken once, so all bindings of the device carry the same time.
  const auto bindTime = std::chrono::system_clock::now();
  std::vector<model::DeviceSimBinding> bindings(cardIDs.size());
  for (size_t k = 0; k < cardIDs.size(); ++k) {
    bindings[k].device_id = device.id;
    bindings[k].iot_card_id = cardIDs[k];
    // Slots follow the order of the usable cards, not the column numbers: if iccid_1 and iccid_3
    // are usable and iccid_2 is not, they get slots 1 and 2.
    bindings[k].slot_position = static_cast<int>(k) + 1;
    bindings[k].bind_status = model::kBindStatusBound;
    bindings[k].bind_time = bindTime;
  }
  // One multi-row insert for all of the device's bindings; the transaction rolls back when the
  // Tx goes out of scope uncommitted.
  if (Status s = store::NewDeviceSimBindingStore(*tx, nullptr).CreateBatch(ctx, bindings);
      !s.ok()) {
    return s;
  }
  // A failed commit is returned like a failed insert, and the row is then counted as failed.
  return tx->Commit(ctx);
}

}  // namespace tarven::task
