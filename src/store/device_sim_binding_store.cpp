/*
 * Inserts bindings of cards to device slots and finds which ICCIDs are already bound. Create and
 * CreateBatch share Insert, which fills in defaults and builds one statement for all rows.
 * LockCardsAndGetBound and GetBoundICCIDs share BoundStatement and BoundOf, the former sending
 * LockStatement ahead of the query. A caller about to bind cards needs the locked check and the
 * insert in one transaction, since the locks end with it.
 */
#include "store/device_sim_binding_store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::DeviceSimBinding;

namespace {

constexpr std::string_view kColumns =
    "created_at, updated_at, deleted_at, creator, updater, device_id, iot_card_id, "
    "slot_position, bind_status, bind_time, unbind_time";
constexpr int kColumnCount = 11;

// Appends 11 arguments per binding in the order of kColumns, so 3 bindings make 33. The defaults
// go into the caller's objects before anything is sent and stay there if the insert fails. An
// unset bind_time gets no default here, unlike in DeviceStore::CreateBatchWithBindings.
Statement Insert(std::span<DeviceSimBinding> bindings) {
  const auto now = std::chrono::system_clock::now();
  Statement st{InsertReturningIdSql(DeviceSimBinding::TableName(), kColumns, kColumnCount,
                                    static_cast<int>(bindings.size())),
               {}};
  for (DeviceSimBinding& b : bindings) {
    if (!b.created_at) b.created_at = now;
    if (!b.updated_at) b.updated_at = now;
    if (b.bind_status == 0) b.bind_status = model::kBindStatusBound;
    st.args.insert(st.args.end(), {OptionalTimeArg(b.created_at), OptionalTimeArg(b.updated_at),
                                   OptionalTimeArg(b.deleted_at), IdArg(b.creator),
                                   IdArg(b.updater), IdArg(b.device_id), IdArg(b.iot_card_id),
                                   Arg::Int(b.slot_position), Arg::Int(b.bind_status),
                                   OptionalTimeArg(b.bind_time), OptionalTimeArg(b.unbind_time)});
  }
  return st;
}

// The locks of LockCardsAndGetBound; none for no cards.
std::optional<Statement> LockStatement(const std::vector<uint64_t>& card_ids) {
  std::vector<int64_t> keys;
  keys.reserve(card_ids.size());
  // The remainder fits the int key of the two-argument lock. Two ids may share a key, which only
  // makes their transactions wait for each other: 5 and 2147483652 both give 5.
  for (uint64_t id : card_ids)
    keys.push_back(static_cast<int64_t>(id % 2147483647));
  // Sorted after the modulo, because that can reverse the order of the ids: 5 and 2147483648
  // become 5 and 1, and are locked as 1, 5.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return std::nullopt;
  database::ArrayBuilder array;
  for (int64_t key : keys)
    array.AddInt(key);
  // unnest yields the keys in array order, and each lock is taken as its row is produced.
  return Statement{"SELECT pg_advisory_xact_lock($1::int, k) FROM unnest($2::int[]) AS k",
                   {Arg::Int(kCardBindingLockClass), std::move(array).Build()}};
}

// The query of GetBoundICCIDs, for a list that is not empty. Per ICCID, its live card by the
// ICCID index and then that card's bindings by theirs: the join of the whole binding table with
// the cards walks every binding for each batch, and a device import slows down with every batch
// it stores.
Statement BoundStatement(const std::vector<std::string>& iccids) {
  // An ICCID without a bound live card gets no row from the subquery, and the CROSS JOIN then
  // drops it.
  return Statement{
      "SELECT k.iccid FROM unnest($1::text[]) AS k(iccid) CROSS JOIN LATERAL (SELECT 1 FROM "
      "tb_iot_card c JOIN tb_device_sim_binding b ON b.iot_card_id = c.id WHERE c.iccid = k.iccid "
      "AND c.deleted_at IS NULL AND b.bind_status = 1 LIMIT 1) bound",
      {Arg::TextArray(iccids)}};
}

std::unordered_set<std::string> BoundOf(const database::Rows& rows) {
  std::unordered_set<std::string> bound;
  for (int i = 0; i < rows.size(); ++i)
    bound.emplace(rows.Text(i, 0));
  return bound;
}

}  // namespace

DeviceSimBindingStore NewDeviceSimBindingStore(database::Executor& db, redis::Client* redis) {
  return DeviceSimBindingStore(db, redis);
}

Status DeviceSimBindingStore::Create(const Context& ctx, DeviceSimBinding& binding) const {
  Result<database::Rows> rows = db_->Exec(ctx, Insert(std::span(&binding, 1)));
  if (!rows.ok()) return rows.error();
  return database::RowReader(*rows, 0).Read(binding.id);
}

Status DeviceSimBindingStore::CreateBatch(const Context& ctx,
                                          std::vector<DeviceSimBinding>& bindings) const {
  if (bindings.empty()) return Ok();
  Result<database::Rows> rows = db_->Exec(ctx, Insert(bindings));
  if (!rows.ok()) return rows.error();
  // Row i is taken for bindings[i], so the ids must come back in the order the rows were sent.
  for (int i = 0; i < rows->size(); ++i) {
    if (Status s = database::RowReader(*rows, i).Read(bindings[i].id); !s.ok()) return s;
  }
  return Ok();
}

Result<std::unordered_set<std::string>> DeviceSimBindingStore::LockCardsAndGetBound(
    const Context& ctx, const std::vector<uint64_t>& card_ids,
    const std::vector<std::string>& iccids) const {
  std::vector<Statement> statements;
  // The locks are a statement of their own: under PostgreSQL's default isolation the query after
  // them takes its snapshot once the wait is over, and so sees bindings committed by the previous
  // holder.
  if (std::optional<Statement> lock = LockStatement(card_ids)) statements.push_back(*lock);
  if (!iccids.empty()) statements.push_back(BoundStatement(iccids));
  if (statements.empty()) return std::unordered_set<std::string>();
  Result<std::vector<database::Rows>> rows = db_->ExecBatch(ctx, statements);
  if (!rows.ok()) return rows.error();
  // Without ICCIDs the last result is that of the lock statement, which must not be read as
  // ICCIDs.
  if (iccids.empty()) return std::unordered_set<std::string>();
  return BoundOf(rows->back());
}

Result<std::unordered_set<std::string>> DeviceSimBindingStore::GetBoundICCIDs(
    const Context& ctx, const std::vector<std::string>& iccids) const {
  if (iccids.empty()) return std::unordered_set<std::string>();
  Result<database::Rows> rows = db_->Exec(ctx, BoundStatement(iccids));
  if (!rows.ok()) return rows.error();
  return BoundOf(*rows);
}

}  // namespace tarven::store
