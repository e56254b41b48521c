/*
 * Inserts single devices and checks which device numbers are taken. Create completes the caller's
 * object with defaults, sends it as one row and reads the generated id back into the same object.
 * The existence check is a separate statement, so its answer describes the moment it ran and
 * reserves nothing for a later Create.
 */
#include "store/device_store.h"

#include <chrono>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::Device;

DeviceStore NewDeviceStore(database::Executor& db, redis::Client* redis) {
  return DeviceStore(db, redis);
}

Status DeviceStore::Create(const Context& ctx, Device& d) const {
  const auto now = std::chrono::system_clock::now();
  if (!d.created_at) d.created_at = now;
  if (!d.updated_at) d.updated_at = now;
  // Zero counts as "not set" for both fields, so a caller cannot store a literal 0 in either
  // through this method.
  if (d.max_sim_slots == 0) d.max_sim_slots = 4;
  if (d.status == 0) d.status = 1;
  // The 18 in the call is the number of column names, and the argument list follows the same
  // order. A new column needs a name, an argument at the same position and a higher count.
  Statement st{
      InsertReturningIdSql(
          Device::TableName(),
          "created_at, updated_at, deleted_at, creator, updater, device_no, device_name, "
          "device_model, device_type, max_sim_slots, manufacturer, batch_no, shop_id, status, "
          "activated_at, device_username, device_password_encrypted, device_api_endpoint",
          18, 1),
      {OptionalTimeArg(d.created_at), OptionalTimeArg(d.updated_at), OptionalTimeArg(d.deleted_at),
       IdArg(d.creator), IdArg(d.updater), Arg::Text(d.device_no), Arg::Text(d.device_name),
       Arg::Text(d.device_model), Arg::Text(d.device_type), Arg::Int(d.max_sim_slots),
       Arg::Text(d.manufacturer), Arg::Text(d.batch_no), OptionalIdArg(d.shop_id),
       Arg::Int(d.status), OptionalTimeArg(d.activated_at), Arg::Text(d.device_username),
       Arg::Text(d.device_password_encrypted), Arg::Text(d.device_api_endpoint)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  // The id is written only after a successful insert; on an error d.id keeps its earlier value,
  // though the defaults above remain.
  return database::RowReader(*rows, 0).Read(d.id);
}

Result<std::unordered_set<std::string>> DeviceStore::ExistsByDeviceNoBatch(
    const Context& ctx, const std::vector<std::string>& device_nos) const {
  std::unordered_set<std::string> found;
  if (device_nos.empty()) return found;
  Statement st{"SELECT device_no FROM tb_device WHERE device_no = ANY($1) AND deleted_at IS NULL",
               {Arg::TextArray(device_nos)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  // Numbers without a live device are simply absent from the set, so the caller tests membership.
  for (int i = 0; i < rows->size(); ++i)
    found.emplace(rows->Text(i, 0));
  return found;
}

}  // namespace tarven::store
