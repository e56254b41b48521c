#include <gtest/gtest.h>

#include <algorithm>

#include "database/errors.h"
#include "store/import_run_store.h"
#include "store/iot_card_import_task_store.h"
#include "store/iot_card_store.h"
#include "store/store_test_base.h"

namespace tarven::store {
namespace {

using database::Arg;
using model::IotCard;

class IotCardStoreTest : public StoreTest {
 protected:
  // n cards whose ICCIDs start with the test's prefix ("<prefix>00000000123", 20 characters).
  std::vector<IotCard> Cards(int n, const std::string& tag = "") const {
    std::vector<IotCard> cards(n);
    for (int i = 0; i < n; ++i) {
      std::string number = std::to_string(i);
      // Tag, zeros and number together fill 12 characters: tag "ab" and card 1 give "ab", nine
      // zeros and "1". Tag and number must not exceed 12 characters together, because the unsigned
      // subtraction would wrap and the string constructor would throw.
      cards[i].iccid = prefix_ + tag + std::string(12 - tag.size() - number.size(), '0') + number;
      cards[i].msisdn = "138" + number;
      cards[i].carrier_id = 7;
      cards[i].batch_no = "B-" + prefix_;
    }
    return cards;
  }
  static std::vector<std::string> Iccids(const std::vector<IotCard>& cards) {
    std::vector<std::string> out;
    for (const IotCard& c : cards)
      out.push_back(c.iccid);
    return out;
  }
  // Sets the mark by raw SQL and leaves the row in the table, so the tests can tell "hidden from
  // the store" from "gone".
  void SoftDelete(const std::string& iccid) {
    Sql("UPDATE tb_iot_card SET deleted_at = now() WHERE iccid = $1 AND deleted_at IS NULL",
        {Arg::Text(iccid)});
  }

  IotCardStore store() const { return NewIotCardStore(*db_, nullptr); }
};

TEST_F(IotCardStoreTest, CreateBatchInsertsInChunksOf100AndWritesBackIdsAndDefaults) {
  std::vector<IotCard> cards = Cards(250);
  ASSERT_TRUE(store().CreateBatch(ctx_, cards).ok());

  for (size_t i = 0; i < cards.size(); ++i) {
    ASSERT_NE(cards[i].id, 0u) << i;
    if (i > 0) {
      // Rising ids show that the returned ids were written back to the cards in list order, across
      // the chunk borders as well.
      EXPECT_GT(cards[i].id, cards[i - 1].id);
    }
    EXPECT_TRUE(cards[i].enable_polling);
    EXPECT_EQ(cards[i].status, 1);
    EXPECT_EQ(cards[i].card_category, "normal");
    EXPECT_TRUE(cards[i].created_at.has_value());
  }
  // Card 137 belongs to the second chunk (100 to 199), so a chunk offset lost when writing ids
  // back would show here.
  EXPECT_EQ(SqlValue("SELECT id FROM tb_iot_card WHERE iccid = $1", {Arg::Text(cards[137].iccid)}),
            std::to_string(cards[137].id));
  // Zero values of columns without a default are stored as empty strings, not NULL.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM tb_iot_card WHERE iccid LIKE $1 AND enable_polling "
                     "AND status = 1 AND card_category = 'normal' AND card_type = '' AND "
                     "imsi = '' AND supplier = '' AND shop_id IS NULL AND cost_price = 0",
                     {Arg::Text(prefix_ + "%")}),
            "250");

  Result<std::vector<IotCard>> read = store().GetByICCIDs(ctx_, Iccids(cards));
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 250u);
  // Looks the card up by ICCID, so the test does not depend on the order in which the rows come
  // back.
  auto it = std::find_if(read->begin(), read->end(),
                         [&](const IotCard& c) { return c.iccid == cards[5].iccid; });
  ASSERT_NE(it, read->end());
  EXPECT_EQ(it->id, cards[5].id);
  EXPECT_EQ(it->msisdn, "1385");
  EXPECT_EQ(it->carrier_id, 7u);
  EXPECT_EQ(it->batch_no, "B-" + prefix_);
  EXPECT_TRUE(it->enable_polling);
  EXPECT_FALSE(it->shop_id.has_value());
  // PostgreSQL keeps timestamps to the microsecond, so both sides are cut to that before they are
  // compared.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*it->created_at),
            std::chrono::floor<std::chrono::microseconds>(*cards[5].created_at));
}

TEST_F(IotCardStoreTest, CreateBatchSendsInsertsOf100RowsInOrder) {
  std::vector<IotCard> cards = Cards(250);
  TakeLoggedStatements();
  ASSERT_TRUE(store().CreateBatch(ctx_, cards).ok());
  std::vector<int64_t> rows;
  for (const auto& e : capture_.sink->Entries()) {
    if (e.contains("sql") &&
        e["sql"].get<std::string>().rfind("INSERT INTO tb_iot_card ", 0) == 0) {
      rows.push_back(e["rows"].get<int64_t>());
    }
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{100, 100, 50}));
  // The rows went in in list order, chunk after chunk: the ids rise along the list.
  for (size_t i = 1; i < cards.size(); ++i)
    EXPECT_LT(cards[i - 1].id, cards[i].id) << i;
}

TEST_F(IotCardStoreTest, CreateBatchStoresNothingWhenOneRowIsBad) {
  std::vector<IotCard> cards = Cards(250);
  // Card 240 falls into the third chunk, after 200 good cards. Finding none of them afterwards
  // shows that the chunks stand or fall together.
  cards[240].msisdn = std::string(21, '1');  // longer than varchar(20)
  Status s = store().CreateBatch(ctx_, cards);
  ASSERT_FALSE(s.ok());
  // 22001 is PostgreSQL's code for a string too long for its column, so the batch failed for the
  // intended reason.
  EXPECT_NE(s.error().message().find("SQLSTATE 22001"), std::string::npos) << s.error().message();
  Result<std::unordered_set<std::string>> found = store().ExistsByICCIDBatch(ctx_, Iccids(cards));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(IotCardStoreTest, EmptyListsSendNoStatement) {
  // The log is emptied here and read at the end, so a statement from any of the three calls
  // between would show up.
  TakeLoggedStatements();
  std::vector<IotCard> none;
  EXPECT_TRUE(store().CreateBatch(ctx_, none).ok());
  Result<std::unordered_set<std::string>> found = store().ExistsByICCIDBatch(ctx_, {});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  Result<std::vector<IotCard>> cards = store().GetByICCIDs(ctx_, {});
  ASSERT_TRUE(cards.ok());
  EXPECT_TRUE(cards->empty());
  EXPECT_TRUE(TakeLoggedStatements().empty());
}

TEST_F(IotCardStoreTest, LiveIccidsAreUniqueAndSoftDeletedCardsAreInvisible) {
  std::vector<IotCard> cards = Cards(2, "ab");  // lower-case letters in the ICCIDs
  ASSERT_TRUE(store().CreateBatch(ctx_, cards).ok());

  std::vector<IotCard> again = {cards[0]};
  Status dup = store().CreateBatch(ctx_, again);
  ASSERT_FALSE(dup.ok());
  // The message has to name the ICCID index, which tells this refusal from one by another
  // constraint.
  EXPECT_NE(dup.error().message().find("idx_iot_card_iccid"), std::string::npos);

  std::string upper = cards[1].iccid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The lookup is exact. The repeated ICCID yields one entry, while the upper-case form and the
  // one with a trailing blank match nothing, although cards[1] itself exists.
  Result<std::unordered_set<std::string>> found = store().ExistsByICCIDBatch(
      ctx_, {cards[0].iccid, cards[0].iccid, upper, cards[1].iccid + " "});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::unordered_set<std::string>{cards[0].iccid}));

  SoftDelete(cards[0].iccid);
  found = store().ExistsByICCIDBatch(ctx_, Iccids(cards));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::unordered_set<std::string>{cards[1].iccid}));
  // Asks for a deleted card once and a live one twice; a single row must come back, so repeats in
  // the list do not repeat the result.
  Result<std::vector<IotCard>> read =
      store().GetByICCIDs(ctx_, {cards[0].iccid, cards[1].iccid, cards[1].iccid});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].iccid, cards[1].iccid);

  std::vector<IotCard> reborn = {cards[0]};
  // The copy still holds the id of the soft-deleted row, which remains in the table. Clearing it
  // lets the insert obtain a new one, while the ICCID is free again because only live cards must
  // be unique.
  reborn[0].id = 0;
  ASSERT_TRUE(store().CreateBatch(ctx_, reborn).ok());
  EXPECT_NE(reborn[0].id, cards[0].id);
}

class ImportTaskStoreTest : public StoreTest {
 protected:
  // Inserts a pending job (status 1) and sets none of the list columns, times or counts. The
  // prefix keeps task numbers apart between tests, and the counter does so within one test.
  uint64_t NewJob() {
    const std::string id = SqlValue(
        "INSERT INTO tb_iot_card_import_task (created_at, updated_at, creator, updater, task_no, "
        "status, carrier_id, carrier_type, batch_no, storage_key) VALUES (now(), now(), 1, 1, $1, "
        "1, 3, 'CTCC', 'B1', 'imports/a.csv') RETURNING id",
        {Arg::Text("IMP-" + prefix_ + "-" + std::to_string(++jobs_))});
    return std::stoull(id);
  }
  // Reads the column as text without looking at deleted_at, so it works on soft-deleted jobs too.
  // A column name cannot be a bound parameter and is therefore joined into the statement. The
  // tests compare with "<null>" to recognise SQL NULL.
  std::string Column(uint64_t id, const std::string& column) {
    return SqlValue("SELECT " + column + "::text FROM tb_iot_card_import_task WHERE id = $1",
                    {Arg::Int(static_cast<int64_t>(id))});
  }

  IotCardImportTaskStore store() const { return NewIotCardImportTaskStore(*db_, nullptr); }
  int jobs_ = 0;
};

TEST_F(ImportTaskStoreTest, GetByIDReadsTheJobAndNullListsAsEmpty) {
  const uint64_t id = NewJob();
  Result<model::IotCardImportTask> job = store().GetByID(ctx_, id);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->status, model::kImportTaskStatusPending);
  EXPECT_EQ(job->carrier_type, "CTCC");
  EXPECT_EQ(job->carrier_id, 3u);
  EXPECT_EQ(job->storage_key, "imports/a.csv");
  EXPECT_EQ(job->storage_bucket, "");
  EXPECT_FALSE(job->started_at.has_value());
  // The list is optional, so "present but empty" and "absent" differ; a job without stored lists
  // has to give the former.
  ASSERT_TRUE(job->skipped_items.items.has_value());
  EXPECT_TRUE(job->skipped_items.items->empty());
  ASSERT_TRUE(job->card_list.items.has_value());
  EXPECT_TRUE(job->card_list.items->empty());
}

// Takes one job through statuses 2, 4, 3 and 1. Status 2 sets the start time, 4 and 3 set the
// completion time, and an empty message leaves the stored one in place.
TEST_F(ImportTaskStoreTest, UpdateStatusSetsTheTimesOfEachStepAndKeepsTheMessage) {
  const uint64_t id = NewJob();
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 2, "").ok());
  EXPECT_NE(Column(id, "started_at"), "<null>");
  EXPECT_EQ(Column(id, "completed_at"), "<null>");
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 4, "下载失败").ok());
  EXPECT_NE(Column(id, "completed_at"), "<null>");
  EXPECT_EQ(Column(id, "error_message"), "下载失败");
  // Both times are kept as text, to show that the next final status renews the completion time and
  // that going back to 1 leaves the start time alone.
  const std::string completed = Column(id, "completed_at");
  const std::string started = Column(id, "started_at");
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 3, "").ok());
  EXPECT_EQ(Column(id, "status"), "3");
  EXPECT_EQ(Column(id, "error_message"), "下载失败");
  EXPECT_NE(Column(id, "completed_at"), completed);
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 1, "").ok());
  EXPECT_EQ(Column(id, "status"), "1");
  EXPECT_EQ(Column(id, "started_at"), started);
  EXPECT_TRUE(store().UpdateStatus(ctx_, 9'000'000'000, 2, "x").ok());  // no such job: no error
}

TEST_F(ImportTaskStoreTest, ResultAndCardListAreWrittenAsJsonAndReadBack) {
  const uint64_t id = NewJob();
  model::ImportResultItems skipped{
      std::vector<model::ImportResultItem>{{2, "8986", "138", "ICCID 已存在"}}};
  // The empty failed list is passed along with a filled skipped list; it must be stored as "[]"
  // and not as NULL.
  ASSERT_TRUE(store().UpdateResult(ctx_, id, 5, 1, 0, skipped, {}).ok());
  // The total of 6 is replaced by 1 in the later UpdateCardList call, which is why total_count is
  // expected to be 1 below.
  ASSERT_TRUE(store().UpdateCardList(ctx_, id, {}, 6).ok());
  EXPECT_EQ(Column(id, "failed_items"), "[]");
  EXPECT_EQ(Column(id, "card_list"), "[]");
  EXPECT_EQ(Column(id, "status"), "1");  // untouched

  // The ICCID holds characters that some JSON writers escape; they must read back unchanged.
  model::CardListJSON cards{std::vector<model::CardItem>{{"8986<&>", ""}}};
  ASSERT_TRUE(store().UpdateCardList(ctx_, id, cards, 1).ok());
  Result<model::IotCardImportTask> job = store().GetByID(ctx_, id);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->success_count, 5);
  EXPECT_EQ(job->skip_count, 1);
  EXPECT_EQ(job->total_count, 1);
  ASSERT_TRUE(job->skipped_items.items.has_value());
  ASSERT_EQ(job->skipped_items.items->size(), 1u);
  EXPECT_EQ((*job->skipped_items.items)[0].reason, "ICCID 已存在");
  EXPECT_EQ((*job->skipped_items.items)[0].msisdn, "138");
  ASSERT_EQ(job->card_list.items->size(), 1u);
  EXPECT_EQ((*job->card_list.items)[0].iccid, "8986<&>");
  // An update that matches no job counts as success, so callers do not learn from the status that
  // the job is missing.
  EXPECT_TRUE(store().UpdateResult(ctx_, 9'000'000'000, 1, 1, 1, {}, {}).ok());
  EXPECT_TRUE(store().UpdateCardList(ctx_, 9'000'000'000, cards, 1).ok());

  // The packed form of the same cards is stored as the same JSON.
  model::PackedCardList packed;
  packed.Add("8986<&>", "");
  packed.Add("8987", "139");
  ASSERT_TRUE(store().UpdatePackedCardList(ctx_, id, packed, 2).ok());
  job = store().GetByID(ctx_, id);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->total_count, 2);
  // Compares the text PostgreSQL returns, so spacing and key order count. The empty msisdn stays
  // as a key with "" and is not left out.
  EXPECT_EQ(Column(id, "card_list"),
            R"([{"iccid": "8986<&>", "msisdn": ""}, {"iccid": "8987", "msisdn": "139"}])");
  // A packed list to which nothing was added must still be valid JSON, hence "[]".
  ASSERT_TRUE(store().UpdatePackedCardList(ctx_, id, model::PackedCardList(), 0).ok());
  EXPECT_EQ(Column(id, "card_list"), "[]");
}

TEST_F(ImportTaskStoreTest, SoftDeletedJobIsNotFoundNotUpdatedNotTakenUp) {
  const uint64_t id = NewJob();
  Sql("UPDATE tb_iot_card_import_task SET deleted_at = now() WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(id))});
  Result<model::IotCardImportTask> job = store().GetByID(ctx_, id);
  ASSERT_FALSE(job.ok());
  EXPECT_TRUE(job.error().IsExactly(database::kRecordNotFound));
  EXPECT_EQ(job.error().message(), "record not found");
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 3, "x").ok());
  EXPECT_EQ(Column(id, "status"), "1");
  Result<std::optional<int64_t>> taken =
      ImportRunStore(*db_, model::IotCardImportTask::TableName()).TakeUp(ctx_, id, "test");
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_FALSE(taken->has_value());
}

// The job as a run reads it: everything but the card list, which may be large.
TEST_F(ImportTaskStoreTest, AJobCanBeReadWithoutItsCardList) {
  const uint64_t id = NewJob();
  model::PackedCardList packed;
  packed.Add("8986", "138");
  ASSERT_TRUE(store().UpdatePackedCardList(ctx_, id, packed, 1).ok());
  Result<model::IotCardImportTask> job = store().GetByIDWithoutCardList(ctx_, id);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->total_count, 1);
  EXPECT_EQ(job->status, 1);
  ASSERT_TRUE(job->card_list.items.has_value());
  EXPECT_TRUE(job->card_list.items->empty());
  EXPECT_EQ(Column(id, "jsonb_array_length(card_list)"), "1");
}

}  // namespace
}  // namespace tarven::store
