#include "task/iot_card_import.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "csv/card_csv.h"
#include "database/errors.h"
#include "datapermission/datapermission.h"
#include "task/concurrent_batches.h"
#include "task/import_common.h"
#include "task/payload.h"
#include "validator/iccid.h"

namespace tarven::task {

using model::CardItem;
using model::IotCard;
using model::IotCardImportTask;

namespace {

// A card of `job`, as every new card of its batch is but for its ICCID and MSISDN, created at
// `now`.
IotCard commonCard(const IotCardImportTask& job, std::chrono::system_clock::time_point now) {
  IotCard card;
  card.carrier_id = job.carrier_id;
  card.batch_no = job.batch_no;
  card.status = 1;
  card.card_category = "normal";
  card.creator = job.creator;
  card.updater = job.creator;
  card.created_at = now;
  card.updated_at = now;
  return card;
}

// Inserts the cards at [begin, end) of `cards` with the statements of `ahead` before them.
Result<std::vector<database::Rows>> insertAlike(const Context& ctx, database::Executor& db,
                                                const newCards& cards, size_t begin, size_t end,
                                                std::span<const database::Statement> ahead) {
  return store::NewIotCardStore(db, nullptr)
      .CreateAlikeAfter(ctx, cards.common, std::span(cards.iccids).subspan(begin, end - begin),
                        std::span(cards.msisdns).subspan(begin, end - begin), ahead);
}

// The cards at [begin, end) of `cards`, in a transaction.
Status insertPiece(const Context& ctx, database::Tx& tx, const newCards& cards, size_t begin,
                   size_t end) {
  Result<std::vector<database::Rows>> inserted = insertAlike(ctx, tx, cards, begin, end, {});
  if (!inserted.ok()) return inserted.error();
  return Ok();
}

size_t ICCIDHash(std::string_view iccid) {
  return std::hash<std::string_view>{}(iccid);
}

}  // namespace

seenICCIDSet::seenICCIDSet(const model::PackedCardList& cards) : cards_(cards) {
  size_t capacity = 16;
  while (capacity < 2 * cards.size())
    capacity *= 2;
  slots_.assign(capacity, kEmpty);
}

bool seenICCIDSet::insert(size_t position) {
  const std::string_view iccid = cards_[position].iccid;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = ICCIDHash(iccid) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == kEmpty) {
      slots_[slot] = static_cast<uint32_t>(position);
      return true;
    }
    if (cards_[slots_[slot]].iccid == iccid) return false;
  }
}

IotCardImportHandler::IotCardImportHandler(std::shared_ptr<database::DB> db,
                                           std::shared_ptr<redis::Client> redis,
                                           store::IotCardImportTaskStore importTaskStore,
                                           store::IotCardStore iotCardStore,
                                           std::shared_ptr<storage::Service> storageService,
                                           logger::Logger logger, ImportRowsObserver rows,
                                           ImportRunOptions options)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      importTaskStore_(importTaskStore),
      iotCardStore_(iotCardStore),
      storageService_(std::move(storageService)),
      logger_(std::move(logger)),
      rows_(std::move(rows)),
      options_(options) {}

std::shared_ptr<IotCardImportHandler> NewIotCardImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::IotCardImportTaskStore importTaskStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger,
    ImportRowsObserver rows, ImportRunOptions options) {
  return std::make_shared<IotCardImportHandler>(std::move(db), std::move(redis), importTaskStore,
                                                iotCardStore, std::move(storageService),
                                                std::move(logger), std::move(rows), options);
}

Status IotCardImportHandler::HandleIotCardImport(const Context& ctx,
                                                 const taskq::Task& task) const {
  const Context work = datapermission::SkipDataPermission(ctx);
  Result<uint64_t> id = decodeImportTaskID(task.payload);
  if (!id.ok()) {
    return RejectPayload(logger_, "解析 IoT 卡导入任务载荷失败", id.error(),
                         logger::String("task_id", task.id));
  }
  const ImportRunDeps deps{*db_, IotCardImportTask::TableName(), logger_, options_, rows_};
  // The card list an earlier run stored is not read: the run takes the cards from the file.
  Result<std::optional<AcquiredImport<IotCardImportTask>>> acquired =
      acquireImportJob<IotCardImportTask>(
          work, deps, *id, task.id, [this](const Context& c, uint64_t job_id) {
            return importTaskStore_.GetByIDWithoutCardList(c, job_id);
          });
  if (!acquired.ok()) return acquired.error();
  if (!acquired->has_value()) return Ok();
  IotCardImportTask& job = (*acquired)->job;
  ImportRun& run = *(*acquired)->run;

  logger_.Info("开始处理 IoT 卡导入任务",
               {logger::Uint("task_id", job.id), logger::String("task_no", job.task_no),
                logger::String("storage_key", job.storage_key)});
  return concludeImportRun(work, run, runImport(work, job, run), logger_);
}

Status IotCardImportHandler::runImport(const Context& ctx, IotCardImportTask& job,
                                       ImportRun& run) const {
  if (Status s = run.loadStoredBatches(ctx); !s.ok()) return s;
  Result<parsedCardFile> parsed = downloadAndParseCSV(ctx, job);
  if (!parsed.ok()) return failUnusableFile(ctx, run, parsed.error(), logger_);
  job.total_count = parsed->totalCount;
  if (Status s = run.recordRejected(ctx, parsed->totalCount, parsed->rejected); !s.ok()) return s;
  if (Status s = storeCardListDuringImport(ctx, job, *parsed, run); !s.ok()) return s;
  if (Status s = run.finish(ctx, store::ImportItemOrder::kByBatch); !s.ok()) return s;
  run.logFinished("IoT 卡导入任务完成");
  return Ok();
}

Result<parsedCardFile> IotCardImportHandler::downloadAndParseCSV(
    const Context& ctx, const IotCardImportTask& job) const {
  parsedCardFile parsed;
  Status read = readStoredFile(
      ctx, storageService_.get(), job.storage_key, [&](csv::ByteSource& source) -> Status {
        // The parser drops a byte-order mark at the start, so a header saved by a spreadsheet
        // program is still recognised.
        // The cards go straight into the packed list, never held as strings of their own.
        Result<csv::CSVParseResult> cards =
            csv::ParseCardCSV(source, [&](std::string_view iccid, std::string_view msisdn) {
              parsed.cards.Add(iccid, msisdn);
            });
        if (!cards.ok()) return cards.error();
        parsed.totalCount = static_cast<int>(cards->TotalCount);
        parsed.rejected = std::move(cards->Rejected);
        return Ok();
      });
  if (!read.ok()) return read.error();
  return parsed;
}

Status IotCardImportHandler::storeCardListDuringImport(const Context& ctx,
                                                       const IotCardImportTask& job,
                                                       const parsedCardFile& parsed,
                                                       ImportRun& run) const {
  // Storing the card list keeps the database busy for seconds on a large file (it converts the
  // whole list to jsonb) while this side only waits; the batches need neither the list nor the
  // job's row, so they run meanwhile, on a connection of their own. The job's later writes
  // come after the list is stored: the writer is joined before this returns. A run that took
  // the job over stores the list again: it cannot tell whether the earlier run got that far.
  Status listed;
  auto store = [&] {
    listed = run.writeJob(ctx, "card_list", [&](database::Tx& tx) {
      return store::NewIotCardImportTaskStore(tx, nullptr)
          .UpdatePackedCardList(ctx, job.id, parsed.cards, job.total_count);
    });
  };
  Status imported;
  {
    std::optional<std::jthread> writer;
    try {
      writer.emplace(store);
    } catch (const std::system_error&) {
      store();  // no thread to spare: the list is stored first, as it would be without one
    }
    imported = processImport(ctx, job, getCardsFromTask(parsed), run);
  }
  return imported.ok() ? listed : imported;
}

const model::PackedCardList& IotCardImportHandler::getCardsFromTask(const parsedCardFile& parsed) {
  return parsed.cards;
}

Status IotCardImportHandler::processImport(const Context& ctx, const IotCardImportTask& job,
                                           const model::PackedCardList& cards,
                                           ImportRun& run) const {
  if (cards.empty()) return Ok();
  seenICCIDSet seenICCIDs(cards);
  concurrentBatches inFlight(kCardBatchesInFlight);
  for (size_t begin = 0; begin < cards.size(); begin += kCardImportBatchSize) {
    const size_t end = std::min(begin + kCardImportBatchSize, cards.size());
    if (run.storedEarlier(static_cast<int>(begin / kCardImportBatchSize))) {
      // The stored batch saw these cards: a later repeat of one of them is skipped, as it was
      // before the interruption.
      for (size_t k = begin; k < end; ++k) {
        if (validator::ValidateICCID(cards[k].iccid, job.carrier_type).Valid) seenICCIDs.insert(k);
      }
      continue;
    }
    auto batch =
        std::make_shared<preparedCardBatch>(prepareBatch(job, cards, begin, end, seenICCIDs));
    if (!inFlight.submit([&, batch] { return processBatch(ctx, job, *batch, run); })) break;
  }
  return inFlight.wait();
}

preparedCardBatch IotCardImportHandler::prepareBatch(const IotCardImportTask& job,
                                                     const model::PackedCardList& cards,
                                                     size_t begin, size_t end,
                                                     seenICCIDSet& seenICCIDs) {
  preparedCardBatch batch;
  batch.seq = static_cast<int>(begin / kCardImportBatchSize);
  batch.valid.reserve(end - begin);
  for (size_t k = begin; k < end; ++k) {
    const model::PackedCardList::Card card = cards[k];
    const int64_t line = static_cast<int64_t>(k) + 1;
    validator::ICCIDValidationResult check = validator::ValidateICCID(card.iccid, job.carrier_type);
    if (!check.Valid) {
      batch.decided.addFailed(line, std::string(card.iccid), std::string(card.msisdn),
                              std::move(check.Message));
      continue;
    }
    batch.valid.push_back(candidateCard{card, k, line});
  }
  batch.lookup.reserve(batch.valid.size());
  for (candidateCard& c : batch.valid) {
    c.firstInFile = seenICCIDs.insert(c.position);
    if (c.firstInFile) batch.lookup.emplace_back(c.card.iccid);
  }
  return batch;
}

Status IotCardImportHandler::processBatch(const Context& ctx, const IotCardImportTask& job,
                                          preparedCardBatch& batch, ImportRun& run) const {
  importResult& decided = batch.decided;
  Result<std::unordered_set<std::string>> existing = retryRead<std::unordered_set<std::string>>(
      ctx, options_, logger_, job.id, "exists_query",
      [&] { return iotCardStore_.ExistsByICCIDBatch(ctx, batch.lookup); });
  newCards fresh{commonCard(job, std::chrono::system_clock::now()), {}, {}, {}};
  if (!existing.ok()) {
    if (ctx.Done()) return existing.error();
    logger_.Error("批量检查 ICCID 是否存在失败",
                  {logger::Err(existing.error()),
                   logger::Int("batch_size", static_cast<int64_t>(batch.valid.size()))});
    for (const candidateCard& c : batch.valid) {
      decided.addFailed(c.line, std::string(c.card.iccid), std::string(c.card.msisdn),
                        "数据库查询失败");
    }
  } else {
    fresh.iccids.reserve(batch.valid.size());
    fresh.msisdns.reserve(batch.valid.size());
    fresh.lines.reserve(batch.valid.size());
    for (const candidateCard& c : batch.valid) {
      if (!c.firstInFile || existing->contains(std::string(c.card.iccid))) {
        decided.addSkipped(c.line, std::string(c.card.iccid), std::string(c.card.msisdn),
                           "ICCID 已存在");
        continue;
      }
      fresh.iccids.push_back(c.card.iccid);
      fresh.msisdns.push_back(c.card.msisdn);
      fresh.lines.push_back(c.line);
    }
  }

  // In one round trip when the database takes every new card, as it nearly always does. A
  // refusal there is logged at Debug: the isolation that follows logs the batch at Error.
  importResult planned = decided;
  planned.successCount += static_cast<int>(fresh.size());
  Result<store::ImportCounts> committed = run.commitBatchInOneTrip(
      ctx, batch.seq, planned,
      [&](std::span<const database::Statement> ahead) {
        return insertAlike(database::ExpectRefusals(ctx), *db_, fresh, 0, fresh.size(), ahead);
      },
      [&](database::Tx& tx, importResult& outcome, bool) {
        outcome = decided;
        return insertCards(ctx, tx, fresh, outcome);
      });
  if (!committed.ok()) return committed.error();
  return Ok();
}

Status IotCardImportHandler::insertCards(const Context& ctx, database::Tx& tx,
                                         const newCards& cards, importResult& result) const {
  if (cards.size() == 0) return Ok();
  // The refusals met from here on are expected: each is logged at Debug, and the batch once.
  const Context quiet = database::ExpectRefusals(ctx);
  Status created =
      inSavepoint(quiet, tx, [&] { return insertPiece(quiet, tx, cards, 0, cards.size()); });
  if (created.ok()) {
    result.successCount += static_cast<int>(cards.size());
    return Ok();
  }
  if (!refusedByDatabase(ctx, created.error())) return created;
  logger_.Error("批量创建 IoT 卡失败",
                {logger::Err(created.error()),
                 logger::Int("batch_size", static_cast<int64_t>(cards.size()))});
  return insertInPieces(quiet, tx, cards, 0, cards.size(), result);
}

Status IotCardImportHandler::insertInPieces(const Context& ctx, database::Tx& tx,
                                            const newCards& cards, size_t begin, size_t end,
                                            importResult& result) const {
  if (end - begin == 1) {
    result.addFailed(cards.lines[begin], std::string(cards.iccids[begin]),
                     std::string(cards.msisdns[begin]), "数据库写入失败");
    return Ok();
  }
  const size_t half = begin + (end - begin) / 2;
  for (auto [from, to] : {std::pair{begin, half}, {half, end}}) {
    Status created = inSavepoint(ctx, tx, [&] { return insertPiece(ctx, tx, cards, from, to); });
    if (created.ok()) {
      result.successCount += static_cast<int>(to - from);
      continue;
    }
    if (!refusedByDatabase(ctx, created.error())) return created;
    if (Status narrowed = insertInPieces(ctx, tx, cards, from, to, result); !narrowed.ok()) {
      return narrowed;
    }
  }
  return Ok();
}

}  // namespace tarven::task
