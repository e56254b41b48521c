// The "iot_card:import" task: carries out one card import job of tb_iot_card_import_task. The
// job's CSV file of ICCID and MSISDN pairs is fetched from object storage and parsed; the cards
// are then checked and inserted in batches of 1000, each stored with its outcome in one
// transaction, and the counts, the skipped and failed cards with their reasons, and the final
// status are written back into the job. A job that an earlier run left unfinished is taken over
// and finished from where that run stopped (task/import_run.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "logger/logger.h"
#include "model/iot_card.h"
#include "model/iot_card_import_task.h"
#include "redis/client.h"
#include "storage/service.h"
#include "store/iot_card_import_task_store.h"
#include "store/iot_card_store.h"
#include "task/import_common.h"
#include "task/import_run.h"
#include "taskq/handler.h"

namespace tarven::task {

inline constexpr size_t kCardImportBatchSize = 1000;
// Batches stored at once, each on a connection of its own. The batches of one file never insert
// the same ICCID (only its first occurrence in the file can be new), so they cannot collide.
inline constexpr size_t kCardBatchesInFlight = 4;

// The parsed card file: the accepted cards in file order, the number of data records and the
// records the parser rejected.
struct parsedCardFile {
  model::PackedCardList cards;
  int totalCount = 0;
  csv::RejectedRecords rejected;
};

// The ICCIDs met so far in a card list, as positions in that list: an open-addressing table of
// 32-bit positions compared through the list, a few bytes per card where a set of strings takes
// some eighty. The list must outlive the table and not change.
class seenICCIDSet;

// A valid card of a batch, its position in the card list and its line (position + 1).
struct candidateCard {
  model::PackedCardList::Card card;
  size_t position;
  int64_t line;
  bool firstInFile = false;  // no earlier valid card of the file has its ICCID
};

// A batch as far as it is decided in file order, before the database is asked: the cards whose
// ICCID failed the check, and the valid ones with the ICCIDs to look up.
struct preparedCardBatch {
  int seq = 0;
  importResult decided;
  std::vector<candidateCard> valid;
  std::vector<std::string> lookup;  // the first occurrences in the file: only they can be new
};

// The new cards of a batch: alike but for their ICCID and MSISDN, the cards' lines beside.
struct newCards {
  model::IotCard common;
  std::vector<std::string_view> iccids, msisdns;
  std::vector<int64_t> lines;
  size_t size() const { return iccids.size(); }
};

class seenICCIDSet {
 public:
  explicit seenICCIDSet(const model::PackedCardList& cards);
  // Adds the ICCID of the card at `position`; true when no earlier added card has it.
  bool insert(size_t position);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  const model::PackedCardList& cards_;
  std::vector<uint32_t> slots_;  // a power of two at least twice the cards, kEmpty when free
};

// Keeps no state between tasks: every run's data lives in the run. Safe to run any number of
// tasks at once. The handles it is built from must outlive it.
class IotCardImportHandler {
 public:
  // `storageService` is null when object storage is not configured; every job then fails.
  // `rows` is told how the rows of each stored batch ended.
  IotCardImportHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                       store::IotCardImportTaskStore importTaskStore,
                       store::IotCardStore iotCardStore,
                       std::shared_ptr<storage::Service> storageService, logger::Logger logger,
                       ImportRowsObserver rows = {}, ImportRunOptions options = {});

  // No error when the job ran to its end, was finished already or was taken over by another
  // run; an error marked skip-retry when the payload, the job or its file cannot be used; a plain
  // error, which has the queue deliver the task again, when the run was cut off before the end
  // (its context ended, or the database stayed unreachable): the next delivery resumes the job.
  Status HandleIotCardImport(const Context& ctx, const taskq::Task& task) const;

 private:
  // From the file to the end of the job, for a run that holds it.
  Status runImport(const Context& ctx, model::IotCardImportTask& job, ImportRun& run) const;
  Result<parsedCardFile> downloadAndParseCSV(const Context& ctx,
                                             const model::IotCardImportTask& job) const;
  // Stores the card list in the job while the batches are imported; returns when both are done.
  Status storeCardListDuringImport(const Context& ctx, const model::IotCardImportTask& job,
                                   const parsedCardFile& parsed, ImportRun& run) const;
  // The batches an earlier run did not store, up to kCardBatchesInFlight at once; each is
  // prepared in file order.
  Status processImport(const Context& ctx, const model::IotCardImportTask& job,
                       const model::PackedCardList& cards, ImportRun& run) const;
  // The batch of the cards at positions [begin, end) of `cards`, the first on line begin + 1,
  // checked in file order. `seenICCIDs` holds the valid ICCIDs of the earlier cards of the file:
  // a card repeating one of them is skipped as existing.
  static preparedCardBatch prepareBatch(const model::IotCardImportTask& job,
                                        const model::PackedCardList& cards, size_t begin,
                                        size_t end, seenICCIDSet& seenICCIDs);
  // Looks the batch's ICCIDs up and stores the batch with its outcome.
  Status processBatch(const Context& ctx, const model::IotCardImportTask& job,
                      preparedCardBatch& batch, ImportRun& run) const;
  // Inserts the new cards of a batch whose insert in one round trip was refused, in `tx`. The
  // whole insert is tried again under a savepoint, and when it is refused the cards go in in
  // ever smaller pieces under savepoints, so that only the cards the database refuses fail.
  Status insertCards(const Context& ctx, database::Tx& tx, const newCards& cards,
                     importResult& result) const;
  // The cards at [begin, end) of `cards`, in pieces as insertCards says.
  Status insertInPieces(const Context& ctx, database::Tx& tx, const newCards& cards, size_t begin,
                        size_t end, importResult& result) const;
  // The run's card list, parsed from the file; held packed rather than in the job's card_list.
  static const model::PackedCardList& getCardsFromTask(const parsedCardFile& parsed);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<redis::Client> redis_;  // held like every handler's handles; unused here
  store::IotCardImportTaskStore importTaskStore_;
  store::IotCardStore iotCardStore_;
  std::shared_ptr<storage::Service> storageService_;
  logger::Logger logger_;
  ImportRowsObserver rows_;
  ImportRunOptions options_;
};

std::shared_ptr<IotCardImportHandler> NewIotCardImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::IotCardImportTaskStore importTaskStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger,
    ImportRowsObserver rows = {}, ImportRunOptions options = {});

}  // namespace tarven::task
