// The worker's task router and the shared resources its task handlers are built from.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "logger/logger.h"
#include "queue/mux.h"
#include "redis/client.h"
#include "task/import_run.h"
#include "taskq/handler.h"

namespace tarven::database {
class DB;
}
namespace tarven::storage {
class Service;
}

namespace tarven::queue {

// Told of the rows of each stored batch of the card and of the device imports; either may be
// empty.
struct ImportRowObservers {
  task::ImportRowsObserver cards;
  task::ImportRowsObserver devices;
};

// Builds every task handler once, at start-up, and registers it in the router; the router is then
// handed to the queue server and never changed again. Not safe for concurrent registration.
class Handler {
 public:
  // `storage` may be null when object storage is not configured; the import tasks then fail.
  // The router gives up tasks whose payload exceeds `max_payload_size` bytes (0: no limit).
  Handler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
          std::shared_ptr<storage::Service> storage, logger::Logger logger,
          int64_t max_payload_size = 0, ImportRowObservers import_rows = {});

  // Registers the five task types, logging each, then logs "所有任务处理器注册完成" and returns the
  // router. A registration that the router refuses is a programming error: the error is returned
  // and start-up must stop. Call once.
  Result<std::shared_ptr<Mux>> RegisterHandlers();

  // The router (empty before RegisterHandlers).
  std::shared_ptr<Mux> GetMux() const { return mux_; }

 private:
  // Registers `fn` under `type` and logs Info `message` with the field task_type.
  Status registerTask(std::string_view type, taskq::HandlerFunc::Fn fn, std::string_view message);
  Status registerEmailHandler();
  Status registerSyncHandler();
  Status registerSIMHandler();
  // "iot_card:import" and "device:import"; defined in register_imports.cpp.
  Status registerIotCardImportHandler();
  Status registerDeviceImportHandler();

  std::shared_ptr<Mux> mux_;
  logger::Logger logger_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<storage::Service> storage_;
  ImportRowObservers import_rows_;
};

Handler NewHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                   std::shared_ptr<storage::Service> storage, logger::Logger logger,
                   int64_t max_payload_size = 0, ImportRowObservers import_rows = {});

}  // namespace tarven::queue
