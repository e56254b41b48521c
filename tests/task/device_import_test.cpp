/*
 * Drives the device import handler end to end against a real PostgreSQL database and S3 bucket. A
 * test uploads a CSV file, inserts a job row that points to it, runs the handler with that job's
 * id, and then reads back the job, its item lists, the devices, the SIM bindings or the log. The
 * later tests add two imports competing for the same cards and a run that is cancelled midway and
 * finished by a second one. Names carry the test's prefix, which keeps the database counts limited
 * to its own rows.
 */
#include "task/device_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/device_import_task_store.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_store.h"
#include "task/import_fixture.h"
#include "taskq/handler.h"

namespace tarven::task {
namespace {

using database::Arg;
using testing::LogCapture;

class DeviceImportTest : public testing::ImportTest {
 protected:
  // Builds a new handler for each run, so nothing kept inside a handler object can carry over from
  // one run to the next; a resumed job has to find its progress elsewhere.
  std::shared_ptr<DeviceImportHandler> Handler() {
    return NewDeviceImportHandler(db_, nullptr, store::NewDeviceImportTaskStore(*db_, nullptr),
                                  store::NewDeviceStore(*db_, nullptr),
                                  store::NewDeviceSimBindingStore(*db_, nullptr),
                                  store::NewIotCardStore(*db_, nullptr), storage_, log_.logger());
  }

  // Status 1 is a job waiting to run; tests pass 2, 3 or 4 to start from a job already in
  // progress, finished or failed. Creator 9 and the batch number reappear on the imported devices,
  // where the first test checks them.
  uint64_t CreateJob(const std::string& key, int status = 1) {
    return std::stoull(SqlValue(
        "INSERT INTO tb_device_import_task (creator, updater, task_no, batch_no, storage_key, "
        "status) VALUES (9, 9, $1, $2, $3, $4) RETURNING id",
        {Arg::Text(NextTaskNo()), Arg::Text("DB-" + prefix_), Arg::Text(key), Arg::Int(status)}));
  }

  // The payload is assembled as text: id 12 gives {"task_id":12}. The context is a parameter so
  // that a test can cancel the run from another thread.
  Status Run(uint64_t id, const Context& ctx) {
    return Handler()->HandleDeviceImport(
        ctx, testing::MakeTask("device:import", R"({"task_id":)" + std::to_string(id) + "}",
                               "queue-task-2"));
  }
  Status Run(uint64_t id) { return Run(id, ctx_); }

  model::DeviceImportTask Job(uint64_t id) {
    auto job = store::NewDeviceImportTaskStore(*db_, nullptr).GetByID(ctx_, id);
    // ASSERT_TRUE returns without a value and so can't be used in a function that returns one; a
    // failed read is recorded here and an empty job returned.
    EXPECT_TRUE(job.ok()) << job.error().message();
    return job.ok() ? *job : model::DeviceImportTask{};
  }

  // The hyphen matters: DevicesOfTest matches the prefix followed by "-".
  std::string Dev(const std::string& name) { return prefix_ + "-" + name; }
  std::string Card(const std::string& name) { return prefix_ + name; }

  // A live card; returns its id.
  std::string InsertCard(const std::string& iccid) {
    return SqlValue(
        "INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) "
        "VALUES (1, 1, $1, '', 1) RETURNING id",
        {Arg::Text(iccid)});
  }

  // "slot:card id" of each live binding of the device, by slot.
  std::vector<std::string> Bindings(const std::string& device_no) {
    // The strings also end with bind_status, so card 17 in slot 1 with status 1 reads "1:17:1".
    return Sql(
        "SELECT b.slot_position || ':' || b.iot_card_id || ':' || b.bind_status FROM "
        "tb_device_sim_binding b JOIN tb_device d ON d.id = b.device_id "
        "WHERE d.device_no = $1 AND d.deleted_at IS NULL ORDER BY b.slot_position",
        {Arg::Text(device_no)});
  }

  int DevicesOfTest() {
    return std::stoi(SqlValue("SELECT count(*) FROM tb_device WHERE device_no LIKE $1",
                              {Arg::Text(prefix_ + "-%")}));
  }
};

using Item = model::ImportResultItem;

// Reasons are compared up to the length of the wanted text, so a test can leave out the variable
// tail of a database or CSV error. The device number is expected in the iccid field, with msisdn
// empty. A failed ASSERT leaves this helper but not the calling test.
void ExpectItems(const model::ImportResultItems& got, const std::vector<Item>& want) {
  ASSERT_TRUE(got.items.has_value());
  ASSERT_EQ(got.items->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Item& g = (*got.items)[i];
    EXPECT_EQ(g.line, want[i].line) << "item " << i;
    EXPECT_EQ(g.iccid, want[i].iccid) << "item " << i;
    EXPECT_EQ(g.msisdn, "") << "item " << i;
    EXPECT_EQ(g.reason.substr(0, want[i].reason.size()), want[i].reason) << "item " << i;
  }
}

// One file through every way a row can go; lines count records, the header being line 1.
TEST_F(DeviceImportTest, ImportsDevicesWithTheirUsableCards) {
  const std::string c1 = InsertCard(Card("00000000001")), c2 = InsertCard(Card("00000000002")),
                    c3 = InsertCard(Card("00000000003")), c4 = InsertCard(Card("00000000004"));
  const std::string bound_id = InsertCard(Card("00000000005"));
  // A binding with status 1 is enough to make the card count as bound; device_id 0 stands in for a
  // device, as the test needs none.
  Sql("INSERT INTO tb_device_sim_binding (creator, updater, device_id, iot_card_id, "
      "slot_position, bind_status) VALUES (0, 0, 0, $1, 1, 1)",
      {Arg::Text(bound_id)});
  const std::string missing = Card("00000000099"), bound = Card("00000000005");

  std::string file = "Device_No,ICCID_1,iccid_2,device_name\n";
  auto add = [&](const std::string& device, const std::string& i1 = "",
                 const std::string& i2 = "") { file += Dev(device) + "," + i1 + "," + i2 + ",\n"; };
  add("no-cards");                                     // line 2
  add("all-unusable", missing, bound);                 // line 3
  add("second-usable", missing, Card("00000000001"));  // line 4
  add("takes-c2", Card("00000000002"));                // line 5
  add("wants-c2", Card("00000000002"));                // line 6: c2 is bound by line 5 now
  add("twice");                                        // line 7
  add("twice");                                        // line 8: same batch, refused by the index
  add("two-cards", Card("00000000003"), Card("00000000004"));  // line 9
  add("again");                                                // line 10
  for (int line = 11; line <= 160; ++line)
    add("filler-" + std::to_string(line));
  add("again");  // line 161: second batch, the device exists by now
  const uint64_t id = CreateJob(Upload("devices.csv", file));

  ASSERT_TRUE(Run(id).ok());

  model::DeviceImportTask job = Job(id);
  // Status 3, then 160 rows = 156 created + 1 skipped + 3 failed.
  EXPECT_EQ(Counts(job), "3 160 156 1 3");
  ExpectItems(job.skipped_items, {{161, Dev("again"), "", "设备号已存在"}});
  // When no listed card is usable, the reason names each one with its own cause, in column order.
  ExpectItems(job.failed_items,
              {{3, Dev("all-unusable"), "",
                "所有指定的卡都不可用: " + missing + "不存在, " + bound + "已绑定"},
               {6, Dev("wants-c2"), "", "所有指定的卡都不可用: " + Card("00000000002") + "已绑定"},
               {8, Dev("twice"), "", "数据库写入失败: "}});
  // ExpectItems checked just the start of this reason; the index name shows that the unique index
  // refused the repeated number, not the earlier lookup for existing devices.
  EXPECT_NE(job.failed_items.items->back().reason.find("idx_device_no"), std::string::npos)
      << job.failed_items.items->back().reason;

  EXPECT_EQ(DevicesOfTest(), 156);
  EXPECT_TRUE(Bindings(Dev("no-cards")).empty());
  // Slots are given to usable cards in turn, not by column: c1 was listed as iccid_2 after a
  // missing card, yet it takes slot 1.
  EXPECT_EQ(Bindings(Dev("second-usable")), (std::vector<std::string>{"1:" + c1 + ":1"}));
  EXPECT_EQ(Bindings(Dev("takes-c2")), (std::vector<std::string>{"1:" + c2 + ":1"}));
  EXPECT_EQ(Bindings(Dev("two-cards")),
            (std::vector<std::string>{"1:" + c3 + ":1", "2:" + c4 + ":1"}));
  // Two bindings with one distinct bind_time: cards of the same device are stamped with the same
  // moment.
  EXPECT_EQ(SqlValue("SELECT count(DISTINCT b.bind_time) FROM tb_device_sim_binding b JOIN "
                     "tb_device d ON d.id = b.device_id WHERE d.device_no = $1",
                     {Arg::Text(Dev("two-cards"))}),
            "1");
  // The 4 is the slot count used when the file has no max_sim_slots column. concat_ws drops NULLs,
  // so the trailing "|" also proves that device_name is an empty string and not NULL.
  EXPECT_EQ(SqlValue("SELECT concat_ws('|', batch_no, creator, updater, status, max_sim_slots, "
                     "shop_id IS NULL, device_name) FROM tb_device WHERE device_no = $1",
                     {Arg::Text(Dev("two-cards"))}),
            "DB-" + prefix_ + "|9|9|1|4|t|");
  EXPECT_TRUE(LeftoverTempFiles().empty());

  // Three rows failed but one entry is expected: the log line belongs to the refused insert of
  // "twice", while rows without usable cards are reported just in the job's items.
  auto failed = log_.Entries("创建设备失败");
  ASSERT_EQ(failed.size(), 1u);
  // The names are compared as an ordered list, so adding, dropping or moving a log field breaks
  // the check.
  EXPECT_EQ(LogCapture::FieldKeys(failed[0]), (std::vector<std::string>{"device_no", "error"}));
  EXPECT_EQ(LogCapture::FieldKeys(log_.Entries("开始处理设备导入任务").at(0)),
            (std::vector<std::string>{"task_id", "task_no", "storage_key"}));
  auto done = log_.Entries("设备导入任务完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(done[0]),
            (std::vector<std::string>{"task_id", "success_count", "skip_count", "fail_count"}));
  EXPECT_EQ(done[0]["success_count"], 156);
}

TEST_F(DeviceImportTest, AJobWhoseRowsAllFailEndsFailed) {
  // Neither card is inserted, so both rows fail for a missing card.
  const std::string file = "device_no,iccid_1\n" + Dev("a") + "," + Card("00000000098") + "\n" +
                           Dev("b") + "," + Card("00000000099") + "\n";
  const uint64_t id = CreateJob(Upload("devices.csv", file));
  // The run itself succeeds: failed rows are recorded in the job and are no error for the queue,
  // unlike a file that can't be parsed.
  ASSERT_TRUE(Run(id).ok());

  model::DeviceImportTask job = Job(id);
  EXPECT_EQ(job.status, 4);
  EXPECT_EQ(job.error_message, "所有导入均失败");
  EXPECT_EQ(job.total_count, 2);
  EXPECT_EQ(job.fail_count, 2);
  EXPECT_EQ(DevicesOfTest(), 0);
}

// A device number the server cannot take (bytes that are not UTF-8) is refused by the parser, so
// it never reaches a query: its row fails alone and the other rows of its batch are imported.
TEST_F(DeviceImportTest, ADeviceNumberThatIsNotUTF8FailsOnlyItsRow) {
  std::string file = "device_no\n";
  for (int row = 1; row <= 150; ++row) {
    file += (row == 40 ? Dev("bad\xff") : Dev(std::to_string(row))) + "\n";
  }
  const uint64_t id = CreateJob(Upload("devices.csv", file));
  ASSERT_TRUE(Run(id).ok());

  model::DeviceImportTask job = Job(id);
  EXPECT_EQ(Counts(job), "3 150 149 0 1");
  ASSERT_TRUE(job.failed_items.items.has_value());
  ASSERT_EQ(job.failed_items.items->size(), 1u);
  EXPECT_EQ(job.failed_items.items->front().line, 41);
  EXPECT_EQ(job.failed_items.items->front().reason, "device_no 不是有效的 UTF-8");
  EXPECT_EQ(DevicesOfTest(), 149);
  // One bad number sent to the lookup would make the query fail for its whole batch; the absence
  // of this entry shows that it was held back before.
  EXPECT_TRUE(log_.Entries("检查设备是否存在失败").empty());
}

TEST_F(DeviceImportTest, AFinishedJobIsLeftAlone) {
  for (int status : {3, 4}) {
    // The file is valid and holds a new device, so an import that ran by mistake would show up in
    // the device count below.
    const uint64_t id = CreateJob(Upload("devices.csv", "device_no\n" + Dev("x") + "\n"), status);
    ASSERT_TRUE(Run(id).ok());
    model::DeviceImportTask job = Job(id);
    EXPECT_EQ(job.status, status);
    // An unset started_at shows that the handler turned away before marking the job as started.
    EXPECT_FALSE(job.started_at.has_value());
    EXPECT_EQ(log_.Entries("导入任务已处理，跳过").back()["status"], status);
  }
  EXPECT_EQ(DevicesOfTest(), 0);
}

TEST_F(DeviceImportTest, AFileThatCannotBeParsedFailsTheJob) {
  for (const auto& [content, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "EOF"}, {"name,iccid_1\nx,y\n", "CSV 缺少 device_no 列"}}) {
    // Both rounds upload to the same key, so a job has to run before the next file replaces its
    // content.
    const uint64_t id = CreateJob(Upload("devices.csv", content));
    Status st = Run(id);
    ASSERT_FALSE(st.ok());
    // The same file would fail again in the same way, so the error tells the queue not to retry.
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry));
    model::DeviceImportTask job = Job(id);
    EXPECT_EQ(job.status, 4);
    EXPECT_EQ(job.error_message, error);
    // The log keeps the entries of earlier rounds; the last one belongs to this job.
    EXPECT_EQ(log_.Entries("下载或解析 CSV 失败").back()["error"], error);
  }
  EXPECT_TRUE(LeftoverTempFiles().empty());
}

// Rows the parser rejects are failed items in line order among the rows that failed later.
TEST_F(DeviceImportTest, RejectedRecordsAreFailedItemsInLineOrder) {
  const std::string missing = Card("00000000099");
  const std::string file = "device_no,device_name,manufacturer,iccid_1\n" +     // 1
                           Dev("a") + ",n,m,\n" +                               // 2
                           ",n,m,\n" +                                          // 3
                           Dev("b") + ",n,m," + missing + "\n" +                // 4
                           Dev("c") + ",x" + std::string(1, '\0') + "y,m,\n" +  // 5
                           Dev("d") + ",n,m\xfe,\n" +                           // 6
                           Dev("e") + ",\"n\"x,m,\n" +                          // 7
                           Dev("f") + ",n,m,\n";                                // 8
  const uint64_t id = CreateJob(Upload("devices.csv", file));
  ASSERT_TRUE(Run(id).ok());

  model::DeviceImportTask job = Job(id);
  EXPECT_EQ(Counts(job), "3 7 2 0 5");
  ExpectItems(job.failed_items, {{3, "", "", "设备号不能为空"},
                                 {4, Dev("b"), "", "所有指定的卡都不可用: " + missing + "不存在"},
                                 {5, Dev("c"), "", "device_name 包含空字符 (NUL)"},
                                 {6, Dev("d"), "", "manufacturer 不是有效的 UTF-8"},
                                 {7, "", "", "CSV 解析错误: line 7, column "}});
  EXPECT_EQ(DevicesOfTest(), 2);
}

// A job left in status 2 without a claim (by a worker that kept none) is taken over and imported.
TEST_F(DeviceImportTest, AJobLeftProcessingWithoutAClaimIsImported) {
  const uint64_t id = CreateJob(Upload("devices.csv", "device_no\n" + Dev("x") + "\n"), 2);
  ASSERT_TRUE(Run(id).ok());
  model::DeviceImportTask job = Job(id);
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.success_count, 1);
  EXPECT_EQ(DevicesOfTest(), 1);
}

// Two imports of different devices that list the same cards, at the same time: every card ends
// bound once, and the rows that came second report it bound.
TEST_F(DeviceImportTest, TwoImportsAtOnceNeverBindACardTwice) {
  constexpr int kRows = 300;
  // The files list the same two cards per row in opposite order, a then b against b then a. Locks
  // taken in listed order could therefore deadlock, and both runs must still succeed.
  std::string first = "device_no,iccid_1,iccid_2\n", second = first;
  for (int i = 0; i < kRows; ++i) {
    const std::string a = Card(std::to_string(10000000000 + i));
    const std::string b = Card(std::to_string(20000000000 + i));
    InsertCard(a);
    InsertCard(b);
    first += Dev("a" + std::to_string(i)) + "," + a + "," + b + "\n";
    second += Dev("b" + std::to_string(i)) + "," + b + "," + a + "\n";
  }
  const uint64_t one = CreateJob(Upload("one.csv", first));
  const uint64_t two = CreateJob(Upload("two.csv", second));
  // Each thread writes its own Status, and both are read after the joins, so they need no lock.
  Status a, b;
  std::thread t1([&] { a = Run(one); });
  std::thread t2([&] { b = Run(two); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok());

  // Counts the cards with more than one active binding among this test's devices.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM (SELECT b.iot_card_id FROM tb_device_sim_binding b "
                     "JOIN tb_device d ON d.id = b.device_id WHERE d.device_no LIKE $1 AND "
                     "b.bind_status = 1 GROUP BY 1 HAVING count(*) > 1) twice",
                     {Arg::Text(prefix_ + "-%")}),
            "0");
  // 600 cards and 600 bindings: with no card bound twice, each is bound exactly once.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM tb_device_sim_binding b JOIN tb_device d ON "
                     "d.id = b.device_id WHERE d.device_no LIKE $1",
                     {Arg::Text(prefix_ + "-%")}),
            std::to_string(2 * kRows));
  const model::DeviceImportTask j1 = Job(one), j2 = Job(two);
  // Just the sum is fixed, as the split depends on timing. If each run wins one card of a pair,
  // both rows succeed with one card; if one run wins both, the other's row fails as already bound.
  EXPECT_EQ(j1.success_count + j1.fail_count, kRows);
  EXPECT_EQ(j2.success_count + j2.fail_count, kRows);
  for (const model::DeviceImportTask* job : {&j1, &j2}) {
    for (const model::ImportResultItem& item : *job->failed_items.items) {
      EXPECT_NE(item.reason.find("已绑定"), std::string::npos) << item.reason;
    }
  }
}

// Ten batches of devices through every path a row can take, under `prefix`: created with and
// without cards, failed for missing or bound cards, refused by the database (a repeated number
// in one batch), rejected by the parser.
class DeviceImportResumeTest : public DeviceImportTest {
 protected:
  static constexpr int kRows = 1000;

  std::string CardOf(const std::string& prefix, int i) {
    return prefix + std::to_string(100000000000 + i);
  }
  void InsertCards(const std::string& prefix) {
    // Cards 1 to 1000 are inserted except multiples of 7, so rows that ask for card 7 or 14 find
    // it missing. Nothing above 1000 exists, which makes the second card of the ordinary rows in
    // MixedFile unknown.
    Sql("INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) "
        "SELECT 1, 1, $1 || (100000000000 + n)::text, '', 1 FROM generate_series(1, $2) n "
        "WHERE n % 7 <> 0",
        {Arg::Text(prefix), Arg::Int(kRows)});
  }
  // Must depend on nothing but the prefix and the row number, since the reference and the
  // interrupted run are compared row by row. The order of the branches decides which rule wins
  // when a row number divides by several.
  std::string MixedFile(const std::string& prefix) {
    std::string file = "device_no,device_name,iccid_1,iccid_2\n";
    for (int i = 1; i <= kRows; ++i) {
      // Multiples of 50 repeat the number before: row 100 asks for D99, which row 99 creates
      // without cards in the same batch.
      const std::string device = prefix + "-D" + std::to_string(i % 50 == 0 ? i - 1 : i);
      if (i % 97 == 0) {
        file += ",name,,\n";
      } else if (i % 13 == 0) {
        // Asks for the card of the previous row: row 13 lists card 12, which row 12 has already
        // bound.
        file += device + ",name," + CardOf(prefix, i - 1) + ",\n";
      } else if (i % 11 == 0) {
        file += device + ",name,,\n";
      } else {
        // Row 15 gets card 15 in slot 1 while card 1015 is reported nowhere; row 14 fails, as
        // cards 14 and 1014 are both missing.
        file += device + ",name," + CardOf(prefix, i) + "," + CardOf(prefix, i + kRows) + "\n";
      }
    }
    return file;
  }
  // Reduces a finished import to text that doesn't depend on its prefix, job id or times, so two
  // imports of equivalent files give equal strings. Prefixes become "P", and devices and bindings
  // are sorted and hashed, for example "P-D1:1=P100000000001". The left joins keep devices without
  // cards in the hash, as "P-D11:".
  std::string Outcome(uint64_t id, const std::string& prefix) {
    const std::string job = SqlValue(
        "SELECT replace(concat_ws('|', status, total_count, success_count, skip_count, "
        "fail_count, error_message, skipped_items::text, failed_items::text), $2, 'P') "
        "FROM tb_device_import_task WHERE id = $1",
        {Arg::Int(static_cast<int64_t>(id)), Arg::Text(prefix)});
    const std::string devices = SqlValue(
        "SELECT count(*) || ' ' || md5(string_agg(replace(d.device_no, $1, 'P') || ':' || "
        "coalesce(b.slot_position || '=' || replace(c.iccid, $1, 'P'), ''), ',' ORDER BY "
        "d.device_no, b.slot_position)) FROM tb_device d LEFT JOIN tb_device_sim_binding b ON "
        "b.device_id = d.id LEFT JOIN tb_iot_card c ON c.id = b.iot_card_id "
        "WHERE d.device_no LIKE $1 || '-%'",
        {Arg::Text(prefix)});
    return job + "\n" + devices;
  }
};

TEST_F(DeviceImportResumeTest, ARunCutOffMidwayIsFinishedByTheNextOneAsIfUninterrupted) {
  // Swapping the first character keeps the prefix length, and the reference run gets its own cards
  // and devices.
  const std::string reference = "r" + prefix_.substr(1);
  InsertCards(reference);
  const uint64_t first = CreateJob(Upload("reference.csv", MixedFile(reference)));
  ASSERT_TRUE(Run(first).ok());
  const std::string want = Outcome(first, reference);
  // Requires the reference to begin with status 3 and 1000 rows; otherwise two runs that failed
  // alike could compare equal.
  EXPECT_EQ(want.rfind("3|1000|", 0), 0u) << want;

  InsertCards(prefix_);
  const uint64_t id = CreateJob(Upload("devices.csv", MixedFile(prefix_)));
  auto [cut, cancel] = ctx_.WithCancel();
  // The watcher has to start before Run, which blocks this thread. It cancels once 3 of the 10
  // batches are stored, so about 300 rows are done and the rest are still open.
  std::future<bool> watcher =
      InterruptAfter(model::DeviceImportTask::TableName(), id, 3, [cancel = cancel] { cancel(); });
  Status interrupted = Run(id, cut);
  // False means that the job ended or the wait ran out before the cancellation, in which case the
  // comparison below would say nothing about resuming.
  ASSERT_TRUE(watcher.get()) << "the run was not interrupted";
  ASSERT_FALSE(interrupted.ok());
  // The cancelled job stays in status 2, neither finished nor failed, so the next run may take it
  // up.
  EXPECT_EQ(Job(id).status, 2);
  // Uses the uncancelled ctx_; passing cut again would stop this run too.
  ASSERT_TRUE(Run(id).ok());
  // Repeating a stored batch would turn created devices into skipped ones, and losing one would
  // lower the counts or drop items; either would change this text.
  EXPECT_EQ(Outcome(id, prefix_), want);
}

}  // namespace
}  // namespace tarven::task
