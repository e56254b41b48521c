// Reads and updates device import jobs (tb_device_import_task).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/device_import_task.h"

namespace tarven::redis {
class Client;
}

namespace tarven::store {

// The device twin of IotCardImportTaskStore, with the same contract.
class DeviceImportTaskStore {
 public:
  DeviceImportTaskStore(database::Executor& db, redis::Client* redis) : db_(&db), redis_(redis) {}

  // The live job with this id; database::kRecordNotFound when there is none.
  Result<model::DeviceImportTask> GetByID(const Context& ctx, uint64_t id) const;
  Status UpdateStatus(const Context& ctx, uint64_t id, int status,
                      std::string_view error_message) const;
  Status UpdateResult(const Context& ctx, uint64_t id, int total_count, int success_count,
                      int skip_count, int fail_count, const model::ImportResultItems& skipped_items,
                      const model::ImportResultItems& failed_items) const;

 private:
  database::Executor* db_;
  redis::Client* redis_;  // kept like every store of the platform; unused here
};

DeviceImportTaskStore NewDeviceImportTaskStore(database::Executor& db, redis::Client* redis);

}  // namespace tarven::store
