/*
 * Creates devices, alone or in a batch together with their bindings, and looks up which device
 * numbers are in use. Create sends one row as plain parameters; the batch sends each column as an
 * array, so its SQL has 29 parameters whatever the number of rows. CreateBatchWithBindings fills
 * in the defaults, takes $1 to $18 from DeviceArrays and $19 to $29 from BindingArrays, and runs
 * them with the text of InsertWithBindingsSql.
 */
#include "store/device_store.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::Device;

namespace {

// These 18 names fix the order of Create's arguments, of the arrays in DeviceArrays and of the
// casts $1 to $18 in InsertWithBindingsSql. A new column needs the same position in all of them,
// and the parameters from $19 on move up.
constexpr std::string_view kDeviceColumns =
    "created_at, updated_at, deleted_at, creator, updater, device_no, device_name, "
    "device_model, device_type, max_sim_slots, manufacturer, batch_no, shop_id, status, "
    "activated_at, device_username, device_password_encrypted, device_api_endpoint";

// Changes the caller's device before anything is sent, so the values stay even if the insert
// fails. Only 0 counts as unset for the two numbers; a negative value is passed on.
void ApplyDefaults(Device& d, model::Time now) {
  if (!d.created_at) d.created_at = now;
  if (!d.updated_at) d.updated_at = now;
  if (d.max_sim_slots == 0) d.max_sim_slots = 4;
  if (d.status == 0) d.status = 1;
}

void AddId(database::ArrayBuilder& a, const std::optional<uint64_t>& id) {
  if (id) {
    a.AddInt(static_cast<int64_t>(*id));
  } else {
    // The null keeps this array in step with the others. Shop ids 7, none and 9 must give {7,
    // NULL, 9}; with {7, 9} the second device would get shop 9.
    a.AddNull();
  }
}

// The devices' columns as arrays, in the order of kDeviceColumns.
std::vector<Arg> DeviceArrays(std::span<const Device> devices) {
  std::vector<database::ArrayBuilder> a(18);
  for (const Device& d : devices) {
    a[0].AddTime(d.created_at);
    a[1].AddTime(d.updated_at);
    a[2].AddTime(d.deleted_at);
    a[3].AddInt(static_cast<int64_t>(d.creator));
    a[4].AddInt(static_cast<int64_t>(d.updater));
    a[5].AddText(d.device_no);
    a[6].AddText(d.device_name);
    a[7].AddText(d.device_model);
    a[8].AddText(d.device_type);
    a[9].AddInt(d.max_sim_slots);
    a[10].AddText(d.manufacturer);
    a[11].AddText(d.batch_no);
    AddId(a[12], d.shop_id);
    a[13].AddInt(d.status);
    a[14].AddTime(d.activated_at);
    a[15].AddText(d.device_username);
    a[16].AddText(d.device_password_encrypted);
    a[17].AddText(d.device_api_endpoint);
  }
  std::vector<Arg> args;
  for (database::ArrayBuilder& column : a)
    args.push_back(std::move(column).Build());
  return args;
}

// The bindings' columns as arrays, each with its device's number first.
std::vector<Arg> BindingArrays(std::span<const Device> devices,
                               std::span<const model::DeviceSimBinding> bindings,
                               std::span<const size_t> owners, model::Time now) {
  // owners needs an entry for each binding, and each entry must be a valid index into devices.
  // With owners {0, 0, 1} the first two bindings carry the number of devices[0] and the third that
  // of devices[1]. A binding's own device_id is ignored, as the real id exists only once the
  // statement runs. The bindings are const, so their defaults go into the arrays alone.
  std::vector<database::ArrayBuilder> a(11);
  for (size_t k = 0; k < bindings.size(); ++k) {
    const model::DeviceSimBinding& b = bindings[k];
    a[0].AddText(devices[owners[k]].device_no);
    a[1].AddTime(b.created_at ? b.created_at : now);
    a[2].AddTime(b.updated_at ? b.updated_at : now);
    a[3].AddTime(b.deleted_at);
    a[4].AddInt(static_cast<int64_t>(b.creator));
    a[5].AddInt(static_cast<int64_t>(b.updater));
    a[6].AddInt(static_cast<int64_t>(b.iot_card_id));
    a[7].AddInt(b.slot_position);
    a[8].AddInt(b.bind_status == 0 ? model::kBindStatusBound : b.bind_status);
    a[9].AddTime(b.bind_time ? b.bind_time : now);
    a[10].AddTime(b.unbind_time);
  }
  std::vector<Arg> args;
  for (database::ArrayBuilder& column : a)
    args.push_back(std::move(column).Build());
  return args;
}

// The devices from unnest in array order, then their bindings joined to them by device number
// (unique among the new rows, which are the only ones in d), in array order.
std::string InsertWithBindingsSql() {
  // The new ids come from the RETURNING rows in d, because a query on tb_device within the same
  // statement would not see the rows just inserted. PostgreSQL completes the INSERT inside the
  // WITH even if no binding joins, so devices without bindings are stored too.
  return std::string("WITH d AS (INSERT INTO tb_device (") + std::string(kDeviceColumns) +
         ") SELECT * FROM unnest($1::timestamptz[], $2::timestamptz[], $3::timestamptz[], "
         "$4::bigint[], $5::bigint[], $6::text[], $7::text[], $8::text[], $9::text[], "
         "$10::integer[], $11::text[], $12::text[], $13::bigint[], $14::integer[], "
         "$15::timestamptz[], $16::text[], $17::text[], $18::text[]) RETURNING id, device_no) "
         "INSERT INTO tb_device_sim_binding (created_at, updated_at, deleted_at, creator, "
         "updater, device_id, iot_card_id, slot_position, bind_status, bind_time, unbind_time) "
         "SELECT b.created_at, b.updated_at, b.deleted_at, b.creator, b.updater, d.id, "
         "b.iot_card_id, b.slot_position, b.bind_status, b.bind_time, b.unbind_time FROM unnest("
         "$19::text[], $20::timestamptz[], $21::timestamptz[], $22::timestamptz[], "
         "$23::bigint[], $24::bigint[], $25::bigint[], $26::integer[], $27::integer[], "
         "$28::timestamptz[], $29::timestamptz[]) WITH ORDINALITY AS b(device_no, created_at, "
         "updated_at, deleted_at, creator, updater, iot_card_id, slot_position, bind_status, "
         "bind_time, unbind_time, n) "
         "JOIN d ON d.device_no = b.device_no ORDER BY b.n";
}

}  // namespace

DeviceStore NewDeviceStore(database::Executor& db, redis::Client* redis) {
  return DeviceStore(db, redis);
}

Status DeviceStore::Create(const Context& ctx, Device& d) const {
  ApplyDefaults(d, std::chrono::system_clock::now());
  Statement st{
      InsertReturningIdSql(Device::TableName(), kDeviceColumns, 18, 1),
      {OptionalTimeArg(d.created_at), OptionalTimeArg(d.updated_at), OptionalTimeArg(d.deleted_at),
       IdArg(d.creator), IdArg(d.updater), Arg::Text(d.device_no), Arg::Text(d.device_name),
       Arg::Text(d.device_model), Arg::Text(d.device_type), Arg::Int(d.max_sim_slots),
       Arg::Text(d.manufacturer), Arg::Text(d.batch_no), OptionalIdArg(d.shop_id),
       Arg::Int(d.status), OptionalTimeArg(d.activated_at), Arg::Text(d.device_username),
       Arg::Text(d.device_password_encrypted), Arg::Text(d.device_api_endpoint)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  return database::RowReader(*rows, 0).Read(d.id);
}

Status DeviceStore::CreateBatchWithBindings(const Context& ctx, std::span<Device> devices,
                                            std::span<const model::DeviceSimBinding> bindings,
                                            std::span<const size_t> owners) const {
  // Without devices there is nothing owners could refer to, so the bindings are not looked at.
  if (devices.empty()) return Ok();
  // One clock reading serves all devices and bindings of the batch.
  const model::Time now = std::chrono::system_clock::now();
  for (Device& d : devices)
    ApplyDefaults(d, now);
  // The text does not depend on the batch, so it is built once, on the first call.
  static const std::string sql = InsertWithBindingsSql();
  Statement st{sql, DeviceArrays(devices)};
  // These must follow the 18 device arrays, as the SQL numbers them from $19.
  for (Arg& column : BindingArrays(devices, bindings, owners, now))
    st.args.push_back(std::move(column));
  return ExecOnly(*db_, ctx, st);
}

Result<std::unordered_set<std::string>> DeviceStore::ExistsByDeviceNoBatch(
    const Context& ctx, const std::vector<std::string>& device_nos) const {
  std::unordered_set<std::string> found;
  if (device_nos.empty()) return found;
  // One index probe per number, whatever the table's statistics (as IotCardStore's lookup).
  Statement st{
      "SELECT d.device_no FROM unnest($1::text[]) AS k(device_no) CROSS JOIN LATERAL (SELECT "
      "device_no FROM tb_device WHERE device_no = k.device_no AND deleted_at IS NULL LIMIT 1) d",
      {Arg::TextArray(device_nos)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  // A number given twice comes back in two rows, and the set keeps one.
  for (int i = 0; i < rows->size(); ++i)
    found.emplace(rows->Text(i, 0));
  return found;
}

}  // namespace tarven::store
