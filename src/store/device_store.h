// Checks and creates devices (tb_device).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/device.h"
#include "model/device_sim_binding.h"

namespace tarven::redis {
class Client;
}

namespace tarven::store {

// One statement per operation with the caller's context; soft-deleted devices are not matched.
// Make one around a database::Tx (redis null) to run its statements in that transaction.
class DeviceStore {
 public:
  DeviceStore(database::Executor& db, redis::Client* redis) : db_(&db), redis_(redis) {}

  // Inserts the device; max_sim_slots 0 becomes 4, status 0 becomes 1, unset creation and
  // update times the current time. The new id and these values are written back. A live device
  // with the same number fails with the unique-index error of idx_device_no.
  Status Create(const Context& ctx, model::Device& device) const;
  // Inserts the devices, in order, with Create's defaults, and in the same statement (all or
  // nothing) the bindings, in order: binding k binds the device devices[owners[k]], whose new id
  // becomes its device_id; unset times of a binding are the current time, bind_status 0 is 1.
  // The ids are not read back. The device numbers must differ (a live device with the same
  // number fails the statement with the unique-index error of idx_device_no).
  Status CreateBatchWithBindings(const Context& ctx, std::span<model::Device> devices,
                                 std::span<const model::DeviceSimBinding> bindings,
                                 std::span<const size_t> owners) const;
  // The given device numbers that belong to a live device (exact match).
  Result<std::unordered_set<std::string>> ExistsByDeviceNoBatch(
      const Context& ctx, const std::vector<std::string>& device_nos) const;

 private:
  database::Executor* db_;
  redis::Client* redis_;  // kept like every store of the platform; unused here
};

DeviceStore NewDeviceStore(database::Executor& db, redis::Client* redis);

}  // namespace tarven::store
