/*
 * Runs one device import job: takes the job named by the task, reads the stored CSV and writes its
 * rows in numbered batches. For each batch, existing device numbers and cards are looked up before
 * the transaction; writeBatch then locks the cards, checks their bindings again and creates the
 * devices. It inserts the whole batch together, or, when called with isolate, each row in a
 * savepoint of its own. Problems of single rows are recorded in the batch's result, while
 * cancellation and other errors go back to the caller.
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

std::string joinIssues(const std::vector<std::string>& issues) {
  std::string joined;
  for (const std::string& issue : issues) {
    if (!joined.empty()) joined += ", ";
    joined += issue;
  }
  return joined;
}

// The ids of the batch's known cards, for locking them.
std::vector<uint64_t> cardIDsOf(const batchCards& cards) {
  std::vector<uint64_t> ids;
  ids.reserve(cards.idByICCID.size());
  for (const auto& [iccid, id] : cards.idByICCID)
    ids.push_back(id);
  return ids;
}

// The device of `row`, imported by `job`.
model::Device newDevice(const DeviceImportTask& job, const deviceRow& row) {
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
  return device;
}

// The bindings of the cards `cardIDs` to slots 1, 2, ... of a device (its id not set), bound now.
std::vector<model::DeviceSimBinding> bindingsOf(std::span<const uint64_t> cardIDs) {
  const auto bindTime = std::chrono::system_clock::now();
  std::vector<model::DeviceSimBinding> bindings(cardIDs.size());
  for (size_t k = 0; k < cardIDs.size(); ++k) {
    bindings[k].iot_card_id = cardIDs[k];
    // Slots are counted over the cards given, not over the CSV columns: if the card of iccid_1 is
    // unusable, the card of iccid_2 gets slot 1.
    bindings[k].slot_position = static_cast<int>(k) + 1;
    bindings[k].bind_status = model::kBindStatusBound;
    bindings[k].bind_time = bindTime;
  }
  return bindings;
}

}  // namespace

DeviceImportHandler::DeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger,
    ImportRowsObserver rows, ImportRunOptions options)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      importTaskStore_(importTaskStore),
      deviceStore_(deviceStore),
      deviceSimBindingStore_(deviceSimBindingStore),
      iotCardStore_(iotCardStore),
      storageService_(std::move(storageService)),
      logger_(std::move(logger)),
      rows_(std::move(rows)),
      options_(options) {}

std::shared_ptr<DeviceImportHandler> NewDeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger,
    ImportRowsObserver rows, ImportRunOptions options) {
  return std::make_shared<DeviceImportHandler>(
      std::move(db), std::move(redis), importTaskStore, deviceStore, deviceSimBindingStore,
      iotCardStore, std::move(storageService), std::move(logger), std::move(rows), options);
}

Status DeviceImportHandler::HandleDeviceImport(const Context& ctx, const taskq::Task& task) const {
  // Everything after this uses `work` instead of ctx, so the queries of the whole run share the
  // context that skips data permission.
  const Context work = datapermission::SkipDataPermission(ctx);
  Result<uint64_t> id = decodeImportTaskID(task.payload);
  if (!id.ok()) {
    return RejectPayload(logger_, "解析设备导入任务载荷失败", id.error(),
                         logger::String("task_id", task.id));
  }
  const ImportRunDeps deps{*db_, DeviceImportTask::TableName(), logger_, options_, rows_};
  Result<std::optional<AcquiredImport<DeviceImportTask>>> acquired =
      acquireImportJob<DeviceImportTask>(work, deps, *id, task.id,
                                         [this](const Context& c, uint64_t job_id) {
                                           return importTaskStore_.GetByID(c, job_id);
                                         });
  if (!acquired.ok()) return acquired.error();
  // No value means there is no run to do here, and the task ends as a success.
  if (!acquired->has_value()) return Ok();
  // job and run refer into `acquired`, which must stay alive until concludeImportRun returns.
  DeviceImportTask& job = (*acquired)->job;
  ImportRun& run = *(*acquired)->run;

  logger_.Info("开始处理设备导入任务",
               {logger::Uint("task_id", job.id), logger::String("task_no", job.task_no),
                logger::String("storage_key", job.storage_key)});
  return concludeImportRun(work, run, runImport(work, job, run), logger_);
}

Status DeviceImportHandler::runImport(const Context& ctx, DeviceImportTask& job,
                                      ImportRun& run) const {
  // Must come before processImport, which asks the run which batches are already stored and skips
  // them.
  if (Status s = run.loadStoredBatches(ctx); !s.ok()) return s;
  Result<parsedDeviceFile> parsed = downloadAndParseCSV(ctx, job);
  if (!parsed.ok()) return failUnusableFile(ctx, run, parsed.error(), logger_);
  job.total_count = parsed->totalCount;
  if (Status s = run.recordRejected(ctx, parsed->totalCount, parsed->rejected); !s.ok()) return s;
  if (Status s = processImport(ctx, job, parsed->rows, run); !s.ok()) return s;
  if (Status s = run.finish(ctx, store::ImportItemOrder::kByLine); !s.ok()) return s;
  run.logFinished("设备导入任务完成");
  return Ok();
}

Result<parsedDeviceFile> DeviceImportHandler::downloadAndParseCSV(
    const Context& ctx, const DeviceImportTask& job) const {
  parsedDeviceFile parsed;
  // The callback can return only a Status, so the parsed file leaves it through the captured
  // variable. A parse error comes back the same way as a read error, and runImport treats both as
  // an unusable file.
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

Status DeviceImportHandler::processImport(const Context& ctx, const DeviceImportTask& job,
                                          std::span<const deviceRow> rows, ImportRun& run) const {
  // A batch is known by its position: with a size of 100, 250 rows would give the numbers 0, 1 and
  // 2, the last with 50 rows. Skipping a stored batch is right only if the same rows fall under
  // the same number again, so row order and batch size must not change between runs of one job.
  for (size_t i = 0; i < rows.size(); i += kDeviceImportBatchSize) {
    const int seq = static_cast<int>(i / kDeviceImportBatchSize);
    if (run.storedEarlier(seq)) continue;
    Status s = processBatch(
        ctx, job, rows.subspan(i, std::min(kDeviceImportBatchSize, rows.size() - i)), seq, run);
    if (!s.ok()) return s;
  }
  return Ok();
}

Status DeviceImportHandler::processBatch(const Context& ctx, const DeviceImportTask& job,
                                         std::span<const deviceRow> batch, int seq,
                                         ImportRun& run) const {
  std::vector<std::string> deviceNos;
  std::vector<std::string> iccids;
  for (const deviceRow& row : batch) {
    deviceNos.push_back(row.DeviceNo);
    iccids.insert(iccids.end(), row.ICCIDs.begin(), row.ICCIDs.end());
  }
  Result<std::unordered_set<std::string>> existing = retryRead<std::unordered_set<std::string>>(
      ctx, options_, logger_, job.id, "exists_query",
      [&] { return deviceStore_.ExistsByDeviceNoBatch(ctx, deviceNos); });
  if (!existing.ok()) {
    // Cancellation ends the run and records nothing for this batch. Any other failure marks each
    // of its rows as failed and commits that outcome, so the import can go on with the next batch.
    if (ctx.Done()) return existing.error();
    logger_.Error("检查设备是否存在失败", {logger::Err(existing.error())});
    Result<store::ImportCounts> committed =
        run.commitBatch(ctx, seq, [&](database::Tx&, importResult& outcome, bool) {
          for (const deviceRow& row : batch)
            outcome.addFailed(row.Line, row.DeviceNo, "", "数据库查询失败");
          return Ok();
        });
    return committed.ok() ? Ok() : Status(committed.error());
  }
  Result<batchCards> cards = lookUpCards(ctx, job.id, iccids);
  if (!cards.ok()) return cards.error();
  Result<store::ImportCounts> committed =
      run.commitBatch(ctx, seq, [&](database::Tx& tx, importResult& outcome, bool isolate) {
        // writeBatch takes the cards by value because it adds to their bound set; a second call
        // for the same batch starts from the looked-up state again.
        return writeBatch(ctx, tx, job, batch, *existing, *cards, isolate, outcome);
      });
  return committed.ok() ? Ok() : Status(committed.error());
}

Result<batchCards> DeviceImportHandler::lookUpCards(const Context& ctx, uint64_t jobID,
                                                    const std::vector<std::string>& iccids) const {
  batchCards cards;
  if (iccids.empty()) return cards;
  Result<std::vector<model::IotCard>> found = retryRead<std::vector<model::IotCard>>(
      ctx, options_, logger_, jobID, "card_query",
      [&] { return iotCardStore_.GetByICCIDs(ctx, iccids); });
  if (found.ok()) {
    for (const model::IotCard& card : *found)
      cards.idByICCID.emplace(card.iccid, card.id);
  } else if (ctx.Done()) {
    return found.error();
  } else {
    // idByICCID stays empty, so rows that name cards fail in writeBatch, while rows without cards
    // can still be created.
    logger_.Error("查询卡信息失败", {logger::Err(found.error())});
  }
  Result<std::unordered_set<std::string>> bound = retryRead<std::unordered_set<std::string>>(
      ctx, options_, logger_, jobID, "bound_query",
      [&] { return deviceSimBindingStore_.GetBoundICCIDs(ctx, iccids); });
  if (bound.ok()) {
    cards.bound = std::move(*bound);
  } else if (ctx.Done()) {
    return bound.error();
  } else {
    // The run can go on with an empty bound set, because writeBatch reads the bindings again under
    // the locks before it relies on them.
    logger_.Error("查询卡绑定状态失败", {logger::Err(bound.error())});
  }
  return cards;
}

Status DeviceImportHandler::writeBatch(const Context& ctx, database::Tx& tx,
                                       const DeviceImportTask& job,
                                       std::span<const deviceRow> batch,
                                       const std::unordered_set<std::string>& existing,
                                       batchCards cards, bool isolate,
                                       deviceImportResult& result) const {
  // Under the locks a binding made meanwhile by another import shows, and none can be made
  // until this transaction ends.
  const store::DeviceSimBindingStore bindings(tx, nullptr);
  // Only the cards found by the lookup are locked and asked about. An ICCID missing from it is
  // refused below, even if its card has been added since.
  std::vector<std::string> known;
  for (const auto& [iccid, id] : cards.idByICCID)
    known.push_back(iccid);
  Result<std::unordered_set<std::string>> boundNow =
      bindings.LockCardsAndGetBound(ctx, cardIDsOf(cards), known);
  if (!boundNow.ok()) return boundNow.error();
  // Merged, not replaced: a card counts as bound if either the earlier read or the locked one says
  // so.
  cards.bound.insert(boundNow->begin(), boundNow->end());

  // A refusal, in the first pass or isolated, is logged at Debug; the refused row at Error.
  const Context quiet = database::ExpectRefusals(ctx);
  // Without isolate: the devices to create, their bindings, and each binding's device.
  std::vector<model::Device> devices;
  std::vector<model::DeviceSimBinding> deviceBindings;
  // Runs parallel to deviceBindings and holds indexes into devices, because the devices have no
  // ids yet. A first device with two cards and a second with one give 0, 0, 1.
  std::vector<size_t> owners;
  for (const deviceRow& row : batch) {
    // The loop does not extend this set, so a new number that occurs twice in one batch passes
    // here both times and is left to the insert.
    if (existing.contains(row.DeviceNo)) {
      result.addSkipped(row.Line, row.DeviceNo, "", "设备号已存在");
      continue;
    }
    std::vector<std::string> issues;
    std::vector<const std::string*> usableICCIDs;
    std::vector<uint64_t> usableIDs;
    for (const std::string& iccid : row.ICCIDs) {
      auto card = cards.idByICCID.find(iccid);
      if (card == cards.idByICCID.end()) {
        issues.push_back(iccid + "不存在");
      } else if (cards.bound.contains(iccid)) {
        issues.push_back(iccid + "已绑定");
      } else {
        usableICCIDs.push_back(&iccid);
        usableIDs.push_back(card->second);
      }
    }
    // A row fails here only if it names cards and none of them is usable. With one usable card out
    // of three, the device is created with that one in slot 1; a row without cards gives a device
    // without bindings.
    if (!row.ICCIDs.empty() && usableIDs.empty()) {
      result.addFailed(row.Line, row.DeviceNo, "", "所有指定的卡都不可用: " + joinIssues(issues));
      continue;
    }
    if (!isolate) {
      for (model::DeviceSimBinding& binding : bindingsOf(usableIDs)) {
        deviceBindings.push_back(binding);
        owners.push_back(devices.size());
      }
      devices.push_back(newDevice(job, row));
    } else if (Status created = inSavepoint(
                   quiet, tx, [&] { return createDevice(quiet, tx, job, row, usableIDs); });
               !created.ok()) {
      // Only a refusal by the database is charged to the row; the savepoint confines it, so the
      // transaction can go on with the next row. Any other error ends the batch.
      if (!refusedByDatabase(ctx, created.error())) return created;
      logger_.Error("创建设备失败",
                    {logger::String("device_no", row.DeviceNo), logger::Err(created.error())});
      // The row's cards are not marked as bound after this, so a later row can still use them.
      result.addFailed(row.Line, row.DeviceNo, "", "数据库写入失败: " + created.error().message());
      continue;
    }
    // Later rows of the batch must find these cards taken.
    for (const std::string* iccid : usableICCIDs)
      cards.bound.insert(*iccid);
    // Without isolate the row is counted before its insert, which follows the loop, so the count
    // holds only if that insert succeeds.
    ++result.successCount;
  }
  // With isolate the rows were written inside the loop, and devices is empty.
  if (isolate) return Ok();
  Status created = store::NewDeviceStore(tx, nullptr)
                       .CreateBatchWithBindings(quiet, devices, deviceBindings, owners);
  if (created.ok() || !refusedByDatabase(ctx, created.error())) return created;
  // The joint insert does not show here which row was refused, so the refusal is marked with
  // kIsolateRows; other errors are returned unchanged.
  return Error::Wrap(kIsolateRows, "创建设备失败", created.error());
}

Status DeviceImportHandler::createDevice(const Context& ctx, database::Tx& tx,
                                         const DeviceImportTask& job, const deviceRow& row,
                                         std::span<const uint64_t> cardIDs) const {
  model::Device device = newDevice(job, row);
  // The bindings copy device.id below, so the device must be created first. Both writes go through
  // tx inside the caller's savepoint, so a refused binding also takes back the device.
  if (Status s = store::NewDeviceStore(tx, nullptr).Create(ctx, device); !s.ok()) return s;
  std::vector<model::DeviceSimBinding> bindings = bindingsOf(cardIDs);
  for (model::DeviceSimBinding& binding : bindings)
    binding.device_id = device.id;
  // One multi-row insert for all of the device's bindings.
  return store::NewDeviceSimBindingStore(tx, nullptr).CreateBatch(ctx, bindings);
}

}  // namespace tarven::task
