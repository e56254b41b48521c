#include "task/iot_card_import.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "csv/card_csv.h"
#include "database/errors.h"
#include "datapermission/datapermission.h"
#include "task/import_common.h"
#include "task/payload.h"
#include "validator/iccid.h"

namespace tarven::task {

using model::CardItem;
using model::IotCard;
using model::IotCardImportTask;

namespace {

void failInserts(importResult& result, std::span<const IotCard> cards,
                 std::span<const int64_t> lines) {
  for (size_t i = 0; i < cards.size(); ++i) {
    result.addFailed(lines[i], cards[i].iccid, cards[i].msisdn, "数据库写入失败");
  }
}

// A refusal of particular rows (a duplicate ICCID, a value too long for its column) is worth
// narrowing down; a broken connection or an ended context would fail every piece alike.
bool worthRetryingInPieces(const Context& ctx, const Error& error) {
  return error.Is(database::kStatementError) && !ctx.Done();
}

// A valid card of a batch, its position in the card list and its line (position + 1).
struct candidateCard {
  model::PackedCardList::Card card;
  size_t position;
  int64_t line;
  bool firstInFile = false;  // no earlier valid card of the file has its ICCID
};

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
                                           logger::Logger logger)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      importTaskStore_(importTaskStore),
      iotCardStore_(iotCardStore),
      storageService_(std::move(storageService)),
      logger_(std::move(logger)) {}

std::shared_ptr<IotCardImportHandler> NewIotCardImportHandler(
    std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
    store::IotCardImportTaskStore importTaskStore, store::IotCardStore iotCardStore,
    std::shared_ptr<storage::Service> storageService, logger::Logger logger) {
  return std::make_shared<IotCardImportHandler>(std::move(db), std::move(redis), importTaskStore,
                                                iotCardStore, std::move(storageService),
                                                std::move(logger));
}

Status IotCardImportHandler::HandleIotCardImport(const Context& ctx,
                                                 const taskq::Task& task) const {
  const Context work = datapermission::SkipDataPermission(ctx);
  Result<uint64_t> id = decodeImportTaskID(task.payload);
  if (!id.ok()) {
    return RejectPayload(logger_, "解析 IoT 卡导入任务载荷失败", id.error(),
                         logger::String("task_id", task.id));
  }
  Result<std::optional<IotCardImportTask>> taken =
      takeUpImportJob(importTaskStore_, work, *id, logger_);
  if (!taken.ok()) return taken.error();
  if (!taken->has_value()) return Ok();
  IotCardImportTask& job = **taken;

  logger_.Info("开始处理 IoT 卡导入任务",
               {logger::Uint("task_id", job.id), logger::String("task_no", job.task_no),
                logger::String("storage_key", job.storage_key)});
  Result<parsedCardFile> parsed = downloadAndParseCSV(work, job);
  if (!parsed.ok()) return failImportJob(importTaskStore_, work, job.id, parsed.error(), logger_);
  // The cards stay packed in the run (`parsed`); the card_list the job was read with is
  // overwritten by them, so it is dropped here.
  job.card_list.items.emplace();
  job.total_count = parsed->totalCount;
  const importResult result = storeCardListDuringImport(work, job, *parsed);
  (void)importTaskStore_.UpdateResult(work, job.id, result.successCount, result.skipCount,
                                      result.failCount, result.skippedItems, result.failedItems);
  const ImportOutcome outcome = finalImportStatus(result.successCount, result.failCount);
  (void)importTaskStore_.UpdateStatus(work, job.id, outcome.status, outcome.error_message);
  logger_.Info(
      "IoT 卡导入任务完成",
      {logger::Uint("task_id", job.id), logger::Int("success_count", result.successCount),
       logger::Int("skip_count", result.skipCount), logger::Int("fail_count", result.failCount)});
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
        return Ok();
      });
  if (!read.ok()) return read.error();
  return parsed;
}

importResult IotCardImportHandler::storeCardListDuringImport(const Context& ctx,
                                                             const IotCardImportTask& job,
                                                             const parsedCardFile& parsed) const {
  // Storing the card list keeps the database busy for seconds on a large file (it converts the
  // whole list to jsonb) while this side only waits; the batches need neither the list nor the
  // job's row, so they run meanwhile, on a connection of their own. The job's later writes
  // come after the list is stored: the writer is joined before this returns.
  auto store = [&] {
    (void)importTaskStore_.UpdatePackedCardList(ctx, job.id, parsed.cards, job.total_count);
  };
  std::optional<std::jthread> writer;
  try {
    writer.emplace(store);
  } catch (const std::system_error&) {
    store();  // no thread to spare: the list is stored first, as it would be without one
  }
  return processImport(ctx, job, getCardsFromTask(parsed));
}

const model::PackedCardList& IotCardImportHandler::getCardsFromTask(const parsedCardFile& parsed) {
  return parsed.cards;
}

importResult IotCardImportHandler::processImport(const Context& ctx, const IotCardImportTask& job,
                                                 const model::PackedCardList& cards) const {
  importResult result;
  if (cards.empty()) return result;
  seenICCIDSet seenICCIDs(cards);
  for (size_t i = 0; i < cards.size(); i += kCardImportBatchSize) {
    processBatch(ctx, job, cards, i, std::min(i + kCardImportBatchSize, cards.size()), result,
                 seenICCIDs);
  }
  return result;
}

void IotCardImportHandler::processBatch(const Context& ctx, const IotCardImportTask& job,
                                        const model::PackedCardList& cards, size_t begin,
                                        size_t end, importResult& result,
                                        seenICCIDSet& seenICCIDs) const {
  std::vector<candidateCard> valid;
  valid.reserve(end - begin);
  for (size_t k = begin; k < end; ++k) {
    const model::PackedCardList::Card card = cards[k];
    const int64_t line = static_cast<int64_t>(k) + 1;
    validator::ICCIDValidationResult check = validator::ValidateICCID(card.iccid, job.carrier_type);
    if (!check.Valid) {
      result.addFailed(line, std::string(card.iccid), std::string(card.msisdn),
                       std::move(check.Message));
      continue;
    }
    valid.push_back(candidateCard{card, k, line});
  }
  if (valid.empty()) return;

  // Only the first occurrence of an ICCID in the file can be new; it alone is looked up.
  std::vector<std::string> lookup;
  lookup.reserve(valid.size());
  for (candidateCard& c : valid) {
    c.firstInFile = seenICCIDs.insert(c.position);
    if (c.firstInFile) lookup.emplace_back(c.card.iccid);
  }
  Result<std::unordered_set<std::string>> existing = iotCardStore_.ExistsByICCIDBatch(ctx, lookup);
  if (!existing.ok()) {
    logger_.Error("批量检查 ICCID 是否存在失败",
                  {logger::Err(existing.error()),
                   logger::Int("batch_size", static_cast<int64_t>(valid.size()))});
    for (const candidateCard& c : valid) {
      result.addFailed(c.line, std::string(c.card.iccid), std::string(c.card.msisdn),
                       "数据库查询失败");
    }
    return;
  }

  std::vector<IotCard> fresh;
  std::vector<int64_t> lines;
  fresh.reserve(valid.size());
  lines.reserve(valid.size());
  const auto now = std::chrono::system_clock::now();
  for (const candidateCard& c : valid) {
    if (!c.firstInFile || existing->contains(std::string(c.card.iccid))) {
      result.addSkipped(c.line, std::string(c.card.iccid), std::string(c.card.msisdn),
                        "ICCID 已存在");
      continue;
    }
    IotCard card;
    card.iccid = c.card.iccid;
    card.msisdn = c.card.msisdn;
    card.carrier_id = job.carrier_id;
    card.batch_no = job.batch_no;
    card.status = 1;
    card.card_category = "normal";
    card.creator = job.creator;
    card.updater = job.creator;
    card.created_at = now;
    card.updated_at = now;
    fresh.push_back(std::move(card));
    lines.push_back(c.line);
  }
  if (!fresh.empty()) insertCards(ctx, std::move(fresh), std::move(lines), result);
}

void IotCardImportHandler::insertCards(const Context& ctx, std::vector<IotCard> cards,
                                       std::vector<int64_t> lines, importResult& result) const {
  Status created = iotCardStore_.CreateBatch(ctx, cards);
  if (created.ok()) {
    result.successCount += static_cast<int>(cards.size());
    return;
  }
  logger_.Error("批量创建 IoT 卡失败",
                {logger::Err(created.error()),
                 logger::Int("batch_size", static_cast<int64_t>(cards.size()))});
  if (!worthRetryingInPieces(ctx, created.error())) {
    failInserts(result, cards, lines);
    return;
  }
  insertInPieces(ctx, cards, lines, result);
}

void IotCardImportHandler::insertInPieces(const Context& ctx, std::span<const IotCard> cards,
                                          std::span<const int64_t> lines,
                                          importResult& result) const {
  if (cards.size() == 1) {
    failInserts(result, cards, lines);
    return;
  }
  const size_t half = cards.size() / 2;
  for (auto [offset, size] : {std::pair{size_t{0}, half}, {half, cards.size() - half}}) {
    std::vector<IotCard> piece(cards.begin() + offset, cards.begin() + offset + size);
    Status created = iotCardStore_.CreateBatch(ctx, piece);
    if (created.ok()) {
      result.successCount += static_cast<int>(size);
    } else if (worthRetryingInPieces(ctx, created.error())) {
      insertInPieces(ctx, cards.subspan(offset, size), lines.subspan(offset, size), result);
    } else {
      failInserts(result, cards.subspan(offset, size), lines.subspan(offset, size));
    }
  }
}

}  // namespace tarven::task
