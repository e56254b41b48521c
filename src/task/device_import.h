// The "device:import" task: carries out one device import job of tb_device_import_task. The
// job's CSV file is fetched from object storage and parsed; the rows are worked through in
// batches of 100, each new device created together with the slot bindings of its usable cards in
// one transaction, and the counts, the skipped and failed rows and the final status are written
// back into the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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
#include "taskq/handler.h"

namespace tarven::task {

inline constexpr size_t kDeviceImportBatchSize = 100;

// The running result of one job. An item's key is the row's device number, its MSISDN empty.
using deviceImportResult = importResult;

// Keeps no state between tasks: every run's data lives in the run. Safe to run any number of
// tasks at once. The handles it is built from must outlive it.
class DeviceImportHandler {
 public:
  // `storageService` is null when object storage is not configured; every job then fails.
  DeviceImportHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                      store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
                      store::DeviceSimBindingStore deviceSimBindingStore,
                      store::IotCardStore iotCardStore,
                      std::shared_ptr<storage::Service> storageService, logger::Logger logger);

  // No error when the job ran to its end or was no longer pending; an error marked skip-retry
  // when the payload, the job or its file cannot be used. Never an error the queue would retry.
  Status HandleDeviceImport(const Context& ctx, const taskq::Task& task) const;

 private:
  Result<parsedDeviceFile> downloadAndParseCSV(const Context& ctx,
                                               const model::DeviceImportTask& job) const;
  deviceImportResult processImport(const Context& ctx, const model::DeviceImportTask& job,
                                   std::span<const deviceRow> rows) const;
  void processBatch(const Context& ctx, const model::DeviceImportTask& job,
                    std::span<const deviceRow> batch, deviceImportResult& result) const;
  // Creates the device of `row` and binds the cards `cardIDs` to its slots 1, 2, ... in one
  // transaction: all of it is stored, or none.
  Status createDevice(const Context& ctx, const model::DeviceImportTask& job, const deviceRow& row,
                      std::span<const uint64_t> cardIDs) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<redis::Client> redis_;  // held like every handler's handles; unused here
  store::DeviceImportTaskStore importTaskStore_;
  store::DeviceStore deviceStore_;
  store::DeviceSimBindingStore deviceSimBindingStore_;
  store::IotCardStore iotCardStore_;
  std::shared_ptr<storage::Service> storageService_;
  logger::Logger logger_;
};

std::shared_ptr<DeviceImportHandler> NewDeviceImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::DeviceImportTaskStore importTaskStore, store::DeviceStore deviceStore,
    store::DeviceSimBindingStore deviceSimBindingStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger);

}  // namespace tarven::task
