/*
 * Loads a device import job by id and stores its status, result counts and item lists. GetByID
 * turns its row into a model through ReadTask, while UpdateStatus and UpdateResult each hand one
 * update to ExecOnly. The two statements written out here filter on deleted_at IS NULL, so a
 * soft-deleted job is neither read nor given a result.
 */
#include "store/device_import_task_store.h"

#include <chrono>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::DeviceImportTask;

namespace {

constexpr std::string_view kTable = DeviceImportTask::TableName();

// Reads row 0 from left to right, so the calls must follow the column list of GetByID exactly: 15
// plain columns, the two JSON lists, then 3 more. A column added in one place only would shift the
// values after it.
Result<DeviceImportTask> ReadTask(const database::Rows& rows) {
  DeviceImportTask t;
  database::RowReader r(rows, 0);
  Status read = r.Read(t.id, t.created_at, t.updated_at, t.deleted_at, t.creator, t.updater,
                       t.task_no, t.batch_no, t.storage_key, t.file_name, t.status, t.total_count,
                       t.success_count, t.skip_count, t.fail_count);
  if (!read.ok()) return read.error();
  if (Status s = t.skipped_items.Scan(JsonColumn(r.Raw())); !s.ok()) return s.error();
  if (Status s = t.failed_items.Scan(JsonColumn(r.Raw())); !s.ok()) return s.error();
  read = r.Read(t.error_message, t.started_at, t.completed_at);
  if (!read.ok()) return read.error();
  return t;
}

}  // namespace

DeviceImportTaskStore NewDeviceImportTaskStore(database::Executor& db, redis::Client* redis) {
  return DeviceImportTaskStore(db, redis);
}

Result<DeviceImportTask> DeviceImportTaskStore::GetByID(const Context& ctx, uint64_t id) const {
  Statement st{
      "SELECT id, created_at, updated_at, deleted_at, creator, updater, task_no, batch_no, "
      "storage_key, file_name, status, total_count, success_count, skip_count, fail_count, "
      "skipped_items, failed_items, error_message, started_at, completed_at "
      "FROM tb_device_import_task WHERE id = $1 AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {IdArg(id)},
      true};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  return ReadTask(*rows);
}

Status DeviceImportTaskStore::UpdateStatus(const Context& ctx, uint64_t id, int status,
                                           std::string_view error_message) const {
  // ImportRunStore ends its runs with the same statement builder, so both write a status change
  // alike.
  return ExecOnly(
      *db_, ctx,
      ImportTaskStatusUpdate(kTable, id, status, error_message, std::chrono::system_clock::now()));
}

Status DeviceImportTaskStore::UpdateResult(const Context& ctx, uint64_t id, int total_count,
                                           int success_count, int skip_count, int fail_count,
                                           const model::ImportResultItems& skipped_items,
                                           const model::ImportResultItems& failed_items) const {
  // The counts are stored as given, without a check against the lengths of the lists. Both lists
  // replace the stored ones whole, so the caller passes the complete result and not an addition.
  Statement st{
      "UPDATE tb_device_import_task SET total_count = $1, success_count = $2, skip_count = $3, "
      "fail_count = $4, skipped_items = $5, failed_items = $6, updated_at = $7 "
      "WHERE id = $8 AND deleted_at IS NULL",
      {Arg::Int(total_count), Arg::Int(success_count), Arg::Int(skip_count), Arg::Int(fail_count),
       Arg::Json(skipped_items.Value()), Arg::Json(failed_items.Value()),
       Arg::At(std::chrono::system_clock::now()), IdArg(id)}};
  return ExecOnly(*db_, ctx, st);
}

}  // namespace tarven::store
