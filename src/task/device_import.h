// The "device:import" task: carries out one device import job of tb_device_import_task. The
// job's CSV file is fetched from object storage and parsed; the rows are worked through in
// batches of 100, each batch stored with its outcome in one transaction in which every new device
// is created together with the slot bindings of its usable cards (all of a device or nothing of
// it), and the counts, the skipped and failed rows and the final status are written back into
// the job. The batch's cards are locked for binding in that transaction and checked again, so a
// card is never bound twice, also by two imports at once. A job that an earlier run left
// unfinished is taken over and finished from where that run stopped (task/import_run.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "logger/logger.h"
#include "model/device_import_task.h"
#include "redis/client.h"
#include "storage/service.h"
#include "store/device_import_task_store.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_store.h"
#include "task/device_csv.h"
#include "task/import_common.h"
#include "task/import_run.h"
#include "taskq/handler.h"

namespace tarven::task {

inline constexpr size_t kDeviceImportBatchSize = 100;

// The outcome of one batch. An item's key is the row's device number, its MSISDN empty.
using deviceImportResult = importResult;

// The cards of one batch's rows: their ids by ICCID, and which of them are bound already.
struct batchCards {
  std::unordered_map<std::string, uint64_t> idByICCID;
  std::unordered_set<std::string> bound;
};

// Keeps no state between tasks: every run's data lives in the run. Safe to run any number of
// tasks at once. The handles it is built from must outlive it.
class DeviceImportHandler {
 public:
  // `storageService` is null when object storage is not configured; every job then fails.
  // `rows` is told how the rows of each stored batch ended.
  DeviceImportHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                      store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
                      store::DeviceSimBindingStore deviceSimBindingStore,
                      store::IotCardStore iotCardStore,
                      std::shared_ptr<storage::Service> storageService, logger::Logger logger,
                      ImportRowsObserver rows = {}, ImportRunOptions options = {});

  // No error when the job ran to its end, was finished already or was taken over by another
  // run; an error marked skip-retry when the payload, the job or its file cannot be used; a plain
  // error, which has the queue deliver the task again, when the run was cut off before the end
  // (its context ended, or the database stayed unreachable): the next delivery resumes the job.
  Status HandleDeviceImport(const Context& ctx, const taskq::Task& task) const;

 private:
  // From the file to the end of the job, for a run that holds it.
  Status runImport(const Context& ctx, model::DeviceImportTask& job, ImportRun& run) const;
  Result<parsedDeviceFile> downloadAndParseCSV(const Context& ctx,
                                               const model::DeviceImportTask& job) const;
  // The batches an earlier run did not store, one after the other.
  Status processImport(const Context& ctx, const model::DeviceImportTask& job,
                       std::span<const deviceRow> rows, ImportRun& run) const;
  Status processBatch(const Context& ctx, const model::DeviceImportTask& job,
                      std::span<const deviceRow> batch, int seq, ImportRun& run) const;
  // The cards of the batch's ICCIDs and the bound ones among them, as the reads before the
  // batch's transaction find them; a read the database refuses leaves its part empty.
  Result<batchCards> lookUpCards(const Context& ctx, uint64_t jobID,
                                 const std::vector<std::string>& iccids) const;
  // The rows of a batch, in `tx`: the cards locked and checked again, then row by row skipped,
  // failed or created. Without `isolate` the devices and their bindings go in together in one
  // statement after the rows are decided, and a refusal is kIsolateRows; with it every device is
  // created under a savepoint and a refusal fails its row alone.
  Status writeBatch(const Context& ctx, database::Tx& tx, const model::DeviceImportTask& job,
                    std::span<const deviceRow> batch,
                    const std::unordered_set<std::string>& existing, batchCards cards, bool isolate,
                    deviceImportResult& result) const;
  // Creates the device of `row` and binds the cards `cardIDs` to its slots 1, 2, ... in `tx`.
  Status createDevice(const Context& ctx, database::Tx& tx, const model::DeviceImportTask& job,
                      const deviceRow& row, std::span<const uint64_t> cardIDs) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<redis::Client> redis_;  // held like every handler's handles; unused here
  store::DeviceImportTaskStore importTaskStore_;
  store::DeviceStore deviceStore_;
  store::DeviceSimBindingStore deviceSimBindingStore_;
  store::IotCardStore iotCardStore_;
  std::shared_ptr<storage::Service> storageService_;
  logger::Logger logger_;
  ImportRowsObserver rows_;
  ImportRunOptions options_;
};

std::shared_ptr<DeviceImportHandler> NewDeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger,
    ImportRowsObserver rows = {}, ImportRunOptions options = {});

}  // namespace tarven::task
