// Reads and updates card import jobs (tb_iot_card_import_task).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/iot_card_import_task.h"

namespace tarven::redis {
class Client;
}

namespace tarven::store {

// Each operation is one statement with the caller's context; soft-deleted jobs are neither found
// nor updated. Errors come back as the data layer gave them. Holds no state beyond its handles,
// which must outlive it; safe for concurrent use when made on the DB handle.
class IotCardImportTaskStore {
 public:
  IotCardImportTaskStore(database::Executor& db, redis::Client* redis) : db_(&db), redis_(redis) {}

  // The live job with this id; database::kRecordNotFound when there is none.
  Result<model::IotCardImportTask> GetByID(const Context& ctx, uint64_t id) const;
  // GetByID without reading card_list, which is left empty: a large job's list (tens of
  // megabytes) is neither sent nor decoded.
  Result<model::IotCardImportTask> GetByIDWithoutCardList(const Context& ctx, uint64_t id) const;
  // Sets the status (see ImportTaskStatusUpdate for the timestamps it sets). Changing no row is
  // no error.
  Status UpdateStatus(const Context& ctx, uint64_t id, int status,
                      std::string_view error_message) const;
  Status UpdateResult(const Context& ctx, uint64_t id, int success_count, int skip_count,
                      int fail_count, const model::ImportResultItems& skipped_items,
                      const model::ImportResultItems& failed_items) const;
  // Stores the parsed cards and their number; an absent or empty list is stored as "[]".
  Status UpdateCardList(const Context& ctx, uint64_t id, const model::CardListJSON& cards,
                        int total_count) const;
  // UpdateCardList for cards held packed: the server builds the list from the ICCIDs and the
  // MSISDNs sent as two arrays, so the column ends with the same jsonb value.
  Status UpdatePackedCardList(const Context& ctx, uint64_t id, const model::PackedCardList& cards,
                              int total_count) const;

 private:
  // GetByID with `card_list` as the expression read for that column.
  Result<model::IotCardImportTask> Get(const Context& ctx, uint64_t id,
                                       std::string_view card_list) const;
  // The card list's JSON text is moved into the statement and freed with it: a large list is
  // neither copied nor kept once sent.
  Status UpdateCardListJson(const Context& ctx, uint64_t id, std::string json,
                            int total_count) const;

  database::Executor* db_;
  redis::Client* redis_;  // kept like every store of the platform; unused here
};

IotCardImportTaskStore NewIotCardImportTaskStore(database::Executor& db, redis::Client* redis);

}  // namespace tarven::store
