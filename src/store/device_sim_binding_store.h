// Checks and creates the bindings of cards to device slots (tb_device_sim_binding).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/device_sim_binding.h"

namespace tarven::redis {
class Client;
}

namespace tarven::store {

// One statement per operation with the caller's context. Make one around a database::Tx (redis
// null) to run its statements in that transaction.
// The class of the advisory locks of LockCardsAndGetBound; no other lock of the worker uses it.
inline constexpr int32_t kCardBindingLockClass = 1413830217;

class DeviceSimBindingStore {
 public:
  DeviceSimBindingStore(database::Executor& db, redis::Client* redis) : db_(&db), redis_(redis) {}

  // Inserts the binding; bind_status 0 becomes 1 (bound), unset creation and update times the
  // current time. The new id and these values are written back.
  Status Create(const Context& ctx, model::DeviceSimBinding& binding) const;
  // Inserts all bindings with one statement (one round trip), with the same defaults as Create;
  // the ids are written back in order. Nothing is sent for an empty list.
  Status CreateBatch(const Context& ctx, std::vector<model::DeviceSimBinding>& bindings) const;
  // In a transaction: takes, for each card of `card_ids`, the lock under which cards are bound
  // (pg_advisory_xact_lock(kCardBindingLockClass, id % 2147483647)), in ascending order, so that
  // two transactions locking cards never wait for each other in a cycle, and then, under those
  // locks, does GetBoundICCIDs for `iccids`: in one round trip. The locks are held until the
  // transaction ends; nothing is sent for two empty lists.
  Result<std::unordered_set<std::string>> LockCardsAndGetBound(
      const Context& ctx, const std::vector<uint64_t>& card_ids,
      const std::vector<std::string>& iccids) const;
  // The given ICCIDs of live cards that have at least one binding in status 1. The binding's own
  // deleted_at is not consulted.
  Result<std::unordered_set<std::string>> GetBoundICCIDs(
      const Context& ctx, const std::vector<std::string>& iccids) const;

 private:
  database::Executor* db_;
  redis::Client* redis_;  // kept like every store of the platform; unused here
};

DeviceSimBindingStore NewDeviceSimBindingStore(database::Executor& db, redis::Client* redis);

}  // namespace tarven::store
