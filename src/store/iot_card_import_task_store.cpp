/*
 * Reads and updates card import jobs with one SQL statement per call. Both getters go through Get,
 * whose result ReadTask decodes by column position, so the SELECT list and the reads have to
 * change together. The two ways of storing a card list end in the same jsonb column: one sends
 * finished JSON text, the other sends two arrays from which the server builds the objects. No
 * method reads before it writes or remembers anything between calls, so updates that must land
 * together need an Executor that is a transaction.
 */
#include "store/iot_card_import_task_store.h"

#include <chrono>
#include <string>
#include <utility>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::IotCardImportTask;

namespace {

constexpr std::string_view kTable = IotCardImportTask::TableName();

// Decodes row 0 by position: each read takes the next column in the order Get selects them. The
// JSON columns interrupt the typed reads because they are taken raw and parsed by their own Scan,
// so moving one of them means splitting the reads elsewhere. The first error ends the decoding and
// the half-filled task is dropped.
Result<IotCardImportTask> ReadTask(const database::Rows& rows) {
  IotCardImportTask t;
  database::RowReader r(rows, 0);
  Status read = r.Read(t.id, t.created_at, t.updated_at, t.deleted_at, t.creator, t.updater,
                       t.task_no, t.status, t.carrier_id, t.carrier_type, t.batch_no, t.file_name,
                       t.total_count, t.success_count, t.skip_count, t.fail_count);
  if (!read.ok()) return read.error();
  if (Status s = t.skipped_items.Scan(JsonColumn(r.Raw())); !s.ok()) return s.error();
  if (Status s = t.failed_items.Scan(JsonColumn(r.Raw())); !s.ok()) return s.error();
  read = r.Read(t.started_at, t.completed_at, t.error_message, t.shop_id);
  if (!read.ok()) return read.error();
  if (Status s = t.card_list.Scan(JsonColumn(r.Raw())); !s.ok()) return s.error();
  read = r.Read(t.storage_bucket, t.storage_key);
  if (!read.ok()) return read.error();
  return t;
}

}  // namespace

IotCardImportTaskStore NewIotCardImportTaskStore(database::Executor& db, redis::Client* redis) {
  return IotCardImportTaskStore(db, redis);
}

Result<IotCardImportTask> IotCardImportTaskStore::GetByID(const Context& ctx, uint64_t id) const {
  return Get(ctx, id, "card_list");
}

Result<IotCardImportTask> IotCardImportTaskStore::GetByIDWithoutCardList(const Context& ctx,
                                                                         uint64_t id) const {
  // Selecting the literal NULL keeps the number and order of the columns, so ReadTask needs no
  // second version for the short form.
  return Get(ctx, id, "NULL");
}

// The card_list expression is pasted into the SQL as text, because a bound parameter would yield a
// value and not the column. It must therefore stay a fixed expression, as both callers pass, and
// never come from input.
Result<IotCardImportTask> IotCardImportTaskStore::Get(const Context& ctx, uint64_t id,
                                                      std::string_view card_list) const {
  Statement st{
      "SELECT id, created_at, updated_at, deleted_at, creator, updater, task_no, status, "
      "carrier_id, carrier_type, batch_no, file_name, total_count, success_count, skip_count, "
      "fail_count, skipped_items, failed_items, started_at, completed_at, error_message, "
      "shop_id, " +
          std::string(card_list) +
          ", storage_bucket, storage_key FROM tb_iot_card_import_task "
          "WHERE id = $1 AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {IdArg(id)},
      true};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  return ReadTask(*rows);
}

Status IotCardImportTaskStore::UpdateStatus(const Context& ctx, uint64_t id, int status,
                                            std::string_view error_message) const {
  return ExecOnly(
      *db_, ctx,
      ImportTaskStatusUpdate(kTable, id, status, error_message, std::chrono::system_clock::now()));
}

// Overwrites the three counts and both lists and adds nothing to earlier values, so the caller
// passes final figures. total_count is not touched here.
Status IotCardImportTaskStore::UpdateResult(const Context& ctx, uint64_t id, int success_count,
                                            int skip_count, int fail_count,
                                            const model::ImportResultItems& skipped_items,
                                            const model::ImportResultItems& failed_items) const {
  Statement st{
      "UPDATE tb_iot_card_import_task SET success_count = $1, skip_count = $2, fail_count = $3, "
      "skipped_items = $4, failed_items = $5, updated_at = $6 "
      "WHERE id = $7 AND deleted_at IS NULL",
      {Arg::Int(success_count), Arg::Int(skip_count), Arg::Int(fail_count),
       Arg::Json(skipped_items.Value()), Arg::Json(failed_items.Value()),
       Arg::At(std::chrono::system_clock::now()), IdArg(id)}};
  return ExecOnly(*db_, ctx, st);
}

Status IotCardImportTaskStore::UpdateCardList(const Context& ctx, uint64_t id,
                                              const model::CardListJSON& cards,
                                              int total_count) const {
  return UpdateCardListJson(ctx, id, cards.Value(), total_count);
}

Status IotCardImportTaskStore::UpdatePackedCardList(const Context& ctx, uint64_t id,
                                                    const model::PackedCardList& cards,
                                                    int total_count) const {
  // The cards travel as two text arrays and the server builds the list from them: a third less
  // to hold and send than the list's JSON text, and the same jsonb value.
  constexpr size_t kQuotesAndComma = 3;  // enough for values that need no escaping
  // Measures first so that the arrays need not grow while a long list is copied: three cards with
  // 20-byte ICCIDs reserve 3 * (20 + 3) = 69 bytes.
  size_t iccid_bytes = 0, msisdn_bytes = 0;
  for (size_t i = 0; i < cards.size(); ++i) {
    iccid_bytes += cards[i].iccid.size() + kQuotesAndComma;
    msisdn_bytes += cards[i].msisdn.size() + kQuotesAndComma;
  }
  database::ArrayBuilder iccids, msisdns;
  iccids.Reserve(iccid_bytes);
  msisdns.Reserve(msisdn_bytes);
  for (size_t i = 0; i < cards.size(); ++i) {
    const model::PackedCardList::Card card = cards[i];
    iccids.AddText(card.iccid);
    msisdns.AddText(card.msisdn);
  }
  // jsonb_agg over no rows gives NULL, which COALESCE turns into an empty list. WITH ORDINALITY
  // numbers the pairs and the aggregate sorts by that number, since SQL promises no order
  // otherwise; the stored list thus keeps the order of `cards`.
  Statement st{
      "UPDATE tb_iot_card_import_task SET card_list = COALESCE((SELECT jsonb_agg("
      "jsonb_build_object('iccid', k.iccid, 'msisdn', k.msisdn) ORDER BY k.n) FROM "
      "unnest($1::text[], $2::text[]) WITH ORDINALITY AS k(iccid, msisdn, n)), '[]'::jsonb), "
      "total_count = $3, updated_at = $4 WHERE id = $5 AND deleted_at IS NULL",
      {}};
  // The arguments are pushed in the order of $1 to $5. total_count is stored as given and not
  // compared with cards.size().
  st.args.reserve(5);
  st.args.push_back(std::move(iccids).Build());
  st.args.push_back(std::move(msisdns).Build());
  st.args.push_back(Arg::Int(total_count));
  st.args.push_back(Arg::At(std::chrono::system_clock::now()));
  st.args.push_back(IdArg(id));
  return ExecOnly(*db_, ctx, st);
}

Status IotCardImportTaskStore::UpdateCardListJson(const Context& ctx, uint64_t id, std::string json,
                                                  int total_count) const {
  Statement st{
      "UPDATE tb_iot_card_import_task SET card_list = $1, total_count = $2, updated_at = $3 "
      "WHERE id = $4 AND deleted_at IS NULL",
      {}};
  // Not a braced list of Args: that would copy the JSON text once more.
  st.args.reserve(4);
  st.args.push_back(Arg::Json(std::move(json)));
  st.args.push_back(Arg::Int(total_count));
  st.args.push_back(Arg::At(std::chrono::system_clock::now()));
  st.args.push_back(IdArg(id));
  return ExecOnly(*db_, ctx, st);
}

}  // namespace tarven::store
