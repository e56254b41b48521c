// Checks, reads and inserts cards (tb_iot_card).
#pragma once

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/iot_card.h"

namespace tarven::redis {
class Client;
}

namespace tarven::store {

// Each operation is one statement (or one pipelined batch) with the caller's context;
// soft-deleted cards are neither found nor matched. ICCIDs match exactly (no trimming, no case
// folding). An empty list sends nothing. Errors come back as the data layer gave them. The
// handles must outlive the store; safe for concurrent use when made on the DB handle.
class IotCardStore {
 public:
  static constexpr size_t kInsertChunk = 100;  // rows per INSERT

  IotCardStore(database::Executor& db, redis::Client* redis) : db_(&db), redis_(redis) {}

  // Inserts the cards in INSERTs of up to 100 rows, in order, sent together and stored all or
  // nothing. Zero fields whose column has a default receive it (card_category "normal", status
  // 1, enable_polling true), unset creation and update times the current time; the generated ids
  // and these values are written back into `cards`. A duplicate live ICCID fails the whole call
  // with the unique-index error.
  Status CreateBatch(const Context& ctx, std::vector<model::IotCard>& cards) const;
  // Inserts the cards of an import in one INSERT, in order, after `ahead` in the same round trip
  // and the same all-or-nothing transaction (on the DB handle). Every card has the column values
  // of `common` (defaults applied as by CreateBatch) except its ICCID and MSISDN, the elements
  // of `iccids` and `msisdns` (of equal length). The ids are not read back; returns the rows of
  // `ahead`. A duplicate live ICCID fails the whole call with the unique-index error.
  Result<std::vector<database::Rows>> CreateAlikeAfter(
      const Context& ctx, model::IotCard common, std::span<const std::string_view> iccids,
      std::span<const std::string_view> msisdns, std::span<const database::Statement> ahead) const;
  // The given ICCIDs that belong to a live card.
  Result<std::unordered_set<std::string>> ExistsByICCIDBatch(
      const Context& ctx, const std::vector<std::string>& iccids) const;
  // The live cards with these ICCIDs, once each, in the database's order.
  Result<std::vector<model::IotCard>> GetByICCIDs(const Context& ctx,
                                                  const std::vector<std::string>& iccids) const;

 private:
  database::Executor* db_;
  redis::Client* redis_;  // kept like every store of the platform; unused here
};

IotCardStore NewIotCardStore(database::Executor& db, redis::Client* redis);

}  // namespace tarven::store
