// Import tasks and the start-up paths around PostgreSQL and object storage, through the real
// worker binary: exit statuses, log lines, job rows in PostgreSQL and tasks in Redis.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "e2e/sql.h"
#include "e2e/test_storage.h"
#include "e2e/worker_fixture.h"
#include "store/device_sim_binding_store.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using taskq::TaskState;

// At most eight digits, without leading zeros, so 42 comes out as "42". Tests that need a fixed
// width pad it with 8 - tag.size() zeros, which relies on this bound. The tag goes into task
// numbers, ICCIDs, device numbers and storage keys to keep the rows of one run apart from those of
// earlier runs.
std::string RandomTag() {
  std::random_device rd;
  return std::to_string(rd() % 100000000);
}

class WorkerImportsTest : public WorkerFixture {
 protected:
  WorkerImportsTest() : WorkerFixture(3) {}

  void Upload(const std::string& key, const std::string& body) {
    testing::Upload(Ctx(), key, body);
  }

  // Inserts a job in status 1 and hands back its id as text, since callers splice it into the
  // task's JSON payload and into later queries. The key goes into the SQL literal as it stands, so
  // it must hold no single quote.
  std::string NewDeviceJob(const std::string& key) {
    return sql_.Value(
        "INSERT INTO tb_device_import_task (created_at, updated_at, creator, updater, task_no, "
        "batch_no, storage_key, status) VALUES (now(), now(), 7, 7, 'E2E-" +
        RandomTag() + "', 'E2E', '" + key + "', 1) RETURNING id");
  }

  Sql sql_;
};

// The process is started directly because the test needs its own exit status and stderr: a worker
// that cannot log in to PostgreSQL has to end by itself with status 1, within the 30 seconds
// allowed.
TEST_F(WorkerImportsTest, WrongDatabasePasswordIsFatalAndTheSecretIsNeverShown) {
  auto env = Env();
  env["TARVEN_DATABASE_PASSWORD"] = "e2e-wrong-secret-4711";
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"PostgreSQL 连接失败\""), std::string::npos) << log;
  EXPECT_NE(
      log.find("\"msg\":\"初始化 PostgreSQL 失败\",\"error\":\"failed to connect to PostgreSQL: "),
      std::string::npos)
      << log;
  // The connection error is passed on into the log, so the password could come out there as well
  // as on stderr; both are searched. The last check shows that the worker gave up before it
  // announced itself as started.
  EXPECT_EQ(log.find("e2e-wrong-secret-4711"), std::string::npos);
  EXPECT_EQ(worker.Stderr().find("e2e-wrong-secret-4711"), std::string::npos);
  EXPECT_EQ(log.find("Worker 服务器已启动"), std::string::npos);
}

// /dev/null is a device and not a directory, so nothing can be created below it, whatever rights
// the test runs with. Status 2 tells this failure apart from the 1 of a refused database login.
TEST_F(WorkerImportsTest, UncreatableDirectoryAbortsStartUp) {
  auto env = Env();
  env["TARVEN_STORAGE_TEMP_DIR"] = "/dev/null/tarven";
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  // rfind with position 0 tests for a prefix: the text up to the colon is fixed, while the reason
  // after it is left open.
  EXPECT_EQ(worker.Stderr().rfind(
                "初始化目录失败: 创建目录 /dev/null/tarven (storage.temp_dir) 失败: ", 0),
            0u)
      << worker.Stderr();
}

// Storage is optional at start-up: the worker logs the failure and runs on, and only a task that
// needs a file fails.
TEST_F(WorkerImportsTest, MisconfiguredStorageOnlyFailsTheImports) {
  S3Server s3;
  // Endpoint and bucket are set but no keys, which is what makes the initialisation fail. The
  // result must not depend on a server answering at the endpoint, so a placeholder will do when
  // none is configured.
  StartWorker({{"TARVEN_STORAGE_S3_ENDPOINT", s3.endpoint.empty() ? "127.0.0.1:9" : s3.endpoint},
               {"TARVEN_STORAGE_S3_BUCKET", "any"}});
  EXPECT_NE(Log().find("\"msg\":\"初始化对象存储失败，功能将不可用\",\"error\":\"S3 凭证未配置："
                       "access_key_id 和 secret_access_key 必填\""),
            std::string::npos)
      << Log();
  std::string job = sql_.Value(
      "INSERT INTO tb_iot_card_import_task (created_at, updated_at, creator, updater, task_no, "
      "status, carrier_id, carrier_type, storage_key) VALUES (now(), now(), 7, 7, 'E2E-" +
      RandomTag() + "', 1, 1, 'CMCC', 'imports/cards.csv') RETURNING id");
  auto task = Enqueue("iot_card:import", "{\"task_id\":" + job + "}");
  // The task has to be archived at its first failure, with no retry counted, because another
  // attempt in the same worker would meet the same missing storage.
  auto archived = WaitForState("default", task.id, TaskState::kArchived);
  EXPECT_EQ(archived.state, TaskState::kArchived);
  EXPECT_EQ(archived.retried, 0);
  // The job row must end too, in status 4 with the reason; otherwise it would stay at 1 as if it
  // were still waiting.
  EXPECT_EQ(sql_.Value("SELECT status || ' ' || error_message FROM tb_iot_card_import_task "
                       "WHERE id = " +
                       job),
            "4 对象存储服务未配置");
  EXPECT_EQ(StopWorker(), 0);
}

// An import still running when the shutdown wait ends is put back on its queue; the next start
// takes the job over and finishes it from where it stopped.
TEST_F(WorkerImportsTest, AnImportCutOffBySigtermIsFinishedAtTheNextStart) {
  TARVEN_REQUIRE_S3();
  const std::string tag = RandomTag();
  // Device 20000 binds a card whose binding lock this test holds, so that its batch waits and the
  // import is still running when the shutdown wait ends, however fast the batches before it go.
  const std::string card = sql_.Value(
      "INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) VALUES (1, 1, "
      "'E2E-LOCK-" +
      tag + "', '', 1) RETURNING id");
  // Class and card id form the two-key version of a PostgreSQL advisory lock. The pair has to
  // equal the one the import takes for this card, or the batch would not wait for the test.
  const std::string lock = std::to_string(store::kCardBindingLockClass) + ", " + card;
  std::string csv = "device_no,device_name,iccid_1\n";
  // Only row 20000 names a card; the others leave iccid_1 empty and so create a device without a
  // binding. That leaves half the file to go in before the import gets stuck.
  for (int i = 0; i < 40000; ++i) {
    csv += "E2E-" + tag + "-" + std::to_string(i) + ",d," +
           (i == 20000 ? "E2E-LOCK-" + tag : std::string()) + "\n";
  }
  const std::string key = "e2e/" + tag + "/devices.csv";
  Upload(key, csv);
  std::string job = NewDeviceJob(key);

  // Taken before the worker starts, so that the import cannot get to the card first. An advisory
  // lock of this kind belongs to its session, so the lock and the unlock below have to go through
  // the same sql_.
  sql_.Value("SELECT pg_advisory_lock(" + lock + ")");
  StartWorker(StorageEnv());
  auto task = Enqueue("device:import", "{\"task_id\":" + job + "}");
  // Stopping earlier could hit a task that no handler had picked up yet; it would be pending
  // afterwards as well, without any import having been cut off.
  ASSERT_TRUE(WaitForLog("开始处理设备导入任务"));
  EXPECT_EQ(StopWorker(), 0);
  // Released only once the first worker has gone, or the import could still finish during the
  // shutdown wait. It must be free before the second start, which would otherwise block on the
  // same card.
  sql_.Value("SELECT pg_advisory_unlock(" + lock + ")");

  // One second is enough because the worker puts the task back before it exits. Being cut off is
  // no failed attempt, so the retry count stays at 0.
  auto back = WaitForState("default", task.id, TaskState::kPending, 1s);
  EXPECT_EQ(back.state, TaskState::kPending);
  EXPECT_EQ(back.retried, 0);
  // The row stays in status 2, as a running job. The next worker has to take over a job in this
  // state instead of turning it down as already in progress.
  ASSERT_EQ(sql_.Value("SELECT status FROM tb_device_import_task WHERE id = " + job), "2");
  EXPECT_NE(Log().find("\"msg\":\"导入任务中断，等待再次投递后继续\""), std::string::npos);

  // Nothing is enqueued again: the task that went back to the queue must be enough to resume the
  // job.
  StartWorker(StorageEnv());
  EXPECT_TRUE(WaitForLog("继续处理中断的导入任务"));
  EXPECT_TRUE(WaitForLog("设备导入任务完成", 120s));
  // The counters have to read as if the import had run once. Had the second run repeated batches
  // already stored, their devices would turn up as skipped or failed, or be counted twice, and the
  // row would not be 40000 successes out of 40000.
  EXPECT_EQ(sql_.Value("SELECT status || ' ' || total_count || ' ' || success_count || ' ' || "
                       "skip_count || ' ' || fail_count FROM tb_device_import_task WHERE id = " +
                       job),
            "3 40000 40000 0 0");
  // Both counts are compared, since a total of 40000 alone could hide one device stored twice and
  // another one lost.
  EXPECT_EQ(sql_.Value("SELECT count(*) || ' ' || count(DISTINCT device_no) FROM tb_device "
                       "WHERE device_no LIKE 'E2E-" +
                       tag + "-%'"),
            "40000 40000");
  EXPECT_EQ(StopWorker(), 0);
}

TEST_F(WorkerImportsTest, CardAndDeviceImportsCompleteWithTheirResults) {
  TARVEN_REQUIRE_S3();
  const std::string tag = RandomTag();
  // Twelve digits: a tag of 4711 gives 898600004711. With the eight digits added per row an ICCID
  // has 20.
  const std::string prefix = "8986" + std::string(8 - tag.size(), '0') + tag;
  // The file opens with a UTF-8 byte-order mark and has its column names in capitals; the import
  // has to find its columns all the same.
  std::string cards = "\xEF\xBB\xBFICCID,MSISDN\n";
  for (int i = 1; i <= 4; ++i)
    cards += prefix + "0000000" + std::to_string(i) + ",1380000000\n";
  cards += prefix + "00000001,1390000000\n";  // the same ICCID again
  cards += "123,1380000000\n";                // too short for CMCC
  Upload("e2e/" + tag + "/cards.csv", cards);
  std::string card_job = sql_.Value(
      "INSERT INTO tb_iot_card_import_task (created_at, updated_at, creator, updater, task_no, "
      "status, carrier_id, carrier_type, batch_no, storage_key) VALUES (now(), now(), 7, 7, "
      "'E2E-" +
      tag + "', 1, 3, 'CMCC', 'B-" + tag + "', 'e2e/" + tag + "/cards.csv') RETURNING id");
  // A names card 99, which is in no file, and then card 2; B names card 2 alone. The order of the
  // rows matters, since A has to bind the card before B asks for it.
  std::string devices = "Device_No,ICCID_1,iccid_2\nE2E-" + tag + "-A," + prefix + "00000099," +
                        prefix + "00000002\nE2E-" + tag + "-B," + prefix + "00000002\n";
  Upload("e2e/" + tag + "/devices.csv", devices);
  std::string device_job = NewDeviceJob("e2e/" + tag + "/devices.csv");

  StartWorker(StorageEnv());
  // The retention keeps the finished task readable for an hour, which the wait for kCompleted
  // depends on.
  auto card_task = Enqueue("iot_card:import", "{\"task_id\":" + card_job + "}", [] {
    taskq::EnqueueOptions o;
    o.retention = std::chrono::hours(1);
    return o;
  }());
  ASSERT_EQ(WaitForState("default", card_task.id, TaskState::kCompleted).state,
            TaskState::kCompleted);
  // Six rows: four new cards, one repeated ICCID that is skipped and one number too short that
  // fails, so 4 + 1 + 1 add up to the total.
  EXPECT_EQ(sql_.Value("SELECT status || ' ' || total_count || ' ' || success_count || ' ' || "
                       "skip_count || ' ' || fail_count FROM tb_iot_card_import_task WHERE id = " +
                       card_job),
            "3 6 4 1 1");
  EXPECT_EQ(
      sql_.Value("SELECT skipped_items::text FROM tb_iot_card_import_task WHERE id = " + card_job),
      "[{\"line\": 5, \"iccid\": \"" + prefix +
          "00000001\", \"msisdn\": \"1390000000\", "
          "\"reason\": \"ICCID 已存在\"}]");
  // Carrier 3, creator 7 and the batch number are not in the file; the cards must inherit them
  // from the job row.
  EXPECT_EQ(sql_.Value("SELECT count(*) FROM tb_iot_card WHERE batch_no = 'B-" + tag +
                       "' AND carrier_id = 3 AND creator = 7 AND enable_polling"),
            "4");

  // Enqueued only after the card import has completed, because the devices bind cards which that
  // import creates.
  auto device_task = Enqueue("device:import", "{\"task_id\":" + device_job + "}");
  (void)device_task;
  // This task has no retention, so the job row is polled instead, for up to 300 times 100 ms, or
  // 30 seconds. If status 3 never comes, the loop just ends and the next expectation shows where
  // the job stands.
  for (int i = 0; i < 300; ++i) {
    if (sql_.Value("SELECT status FROM tb_device_import_task WHERE id = " + device_job) == "3")
      break;
    std::this_thread::sleep_for(100ms);
  }
  // A counts as a success although one of its two cards does not exist: one usable card is enough.
  // B fails because its only card is taken.
  EXPECT_EQ(sql_.Value("SELECT status || ' ' || total_count || ' ' || success_count || ' ' || "
                       "fail_count FROM tb_device_import_task WHERE id = " +
                       device_job),
            "3 2 1 1");
  // Device A binds the second card in slot 1 (the first does not exist); B finds it bound.
  EXPECT_EQ(sql_.Value("SELECT b.slot_position || ' ' || c.iccid FROM tb_device_sim_binding b "
                       "JOIN tb_device d ON d.id = b.device_id JOIN tb_iot_card c ON c.id = "
                       "b.iot_card_id WHERE d.device_no = 'E2E-" +
                       tag + "-A'"),
            "1 " + prefix + "00000002");
  EXPECT_EQ(sql_.Value("SELECT e->>'reason' FROM tb_device_import_task, "
                       "jsonb_array_elements(failed_items) e WHERE id = " +
                       device_job),
            "所有指定的卡都不可用: " + prefix + "00000002已绑定");
  EXPECT_EQ(StopWorker(), 0);
}

// Small files through the worker, each with one good row (line 2) and one row that goes wrong
// (line 3), or a file the worker cannot read at all: every row ends in its place.
TEST_F(WorkerImportsTest, EveryKindOfBadRowOrFileEndsInItsPlace) {
  TARVEN_REQUIRE_S3();
  const std::string tag = RandomTag();
  struct Case {
    // More than a label for the trace: "UTF-16" and "with BOM" in the name decide below how the
    // file is encoded.
    std::string name;
    bool cards;
    std::string body;  // the file after its header
    std::string want;  // "status total success skip fail|line:reason;..." or "4|<error_message>"
    // Filled in when the job row is inserted, then read when the task is enqueued and when its
    // result is polled.
    std::string job = {};
    std::string key = {};  // where the file is stored, when not at a key of its own
  };
  // Built by length, because a string literal converted to std::string would end at the NUL.
  const std::string nul(1, '\0');
  std::vector<Case> cases;
  // The case index goes into the good ICCID, so the first case ends in 00000100 and the next in
  // 00000101. With a shared number the good row of a later file would be skipped as a duplicate,
  // and its counts would no longer be two rows, one success, no skip and one failure.
  auto card = [&](const std::string& name, const std::string& row, const std::string& reason) {
    const std::string number = std::to_string(100 + cases.size());
    const std::string good = "8986" + std::string(8 - tag.size(), '0') + tag +
                             std::string(8 - number.size(), '0') + number;
    cases.push_back({name, true, good + ",13800000000\n" + row + "\n", "3 2 1 0 1|3:" + reason});
  };
  card("single field", "89860000000000000001", "列数不足：缺少 MSISDN 列");
  card("empty iccid", ",13800000000", "ICCID 不能为空");
  card("empty msisdn", "89860000000000000001,", "MSISDN 不能为空");
  card("malformed", "8986\"0,1", "CSV 解析错误: line 3, column 5: quote in an unquoted field");
  card("NUL in iccid", "8986" + nul + "1,138", "ICCID 包含空字符 (NUL)");
  card("NUL in msisdn", "89860000000000000001,13" + nul + "8", "MSISDN 包含空字符 (NUL)");
  card("bad UTF-8 in iccid", "8986\xff,138", "ICCID 不是有效的 UTF-8");
  // 0xC3 opens a two-byte sequence and the row ends right after it, so this covers a cut-off
  // character, while the case before has a byte that UTF-8 never uses.
  card("bad UTF-8 in msisdn", "89860000000000000001,13\xc3", "MSISDN 不是有效的 UTF-8");
  // Dot segments are part of the key: the file is read from exactly there.
  card("key with dot segments", "89860000000000000001", "列数不足：缺少 MSISDN 列");
  // Changes the case just added, so it has to follow its card() call directly.
  cases.back().key = "e2e/" + tag + "/./dots/../case-dots.csv";

  const std::vector<std::string> columns = {"device_no",   "device_name",  "device_model",
                                            "device_type", "manufacturer", "iccid_1",
                                            "iccid_2",     "iccid_3",      "iccid_4"};
  // The good device number carries the case index too, so that no two files create the same
  // device.
  auto device = [&](const std::string& name, const std::string& row, const std::string& reason) {
    cases.push_back(
        {name, false,
         "E2E-" + tag + "-" + std::to_string(cases.size()) + ",n,m,t,f,,,,\n" + row + "\n",
         "3 2 1 0 1|3:" + reason});
  };
  device("empty device_no", ",n,m,t,f,,,,", "设备号不能为空");
  device("malformed device row", "D\"x,n,m,t,f,,,,",
         "CSV 解析错误: line 3, column 2: quote in an unquoted field");
  // Each of the nine columns is tried with a NUL and with a byte that is invalid in UTF-8, 18
  // cases in all, and the reason has to name the column at fault.
  for (size_t column = 0; column < columns.size(); ++column) {
    for (const auto& [bad, problem] :
         {std::pair{nul, std::string("包含空字符 (NUL)")},
          std::pair{std::string("\xfe"), std::string("不是有效的 UTF-8")}}) {
      std::vector<std::string> cells = {
          "E2E-" + tag + "-x" + std::to_string(cases.size()), "n", "m", "t", "f", "", "", "", ""};
      // The bad byte is put between two letters, so it sits inside the cell and not at its edge.
      // Appending keeps the device number in the first column, which stays different from that of
      // the good row.
      cells[column] += "a" + bad + "b";
      std::string row;
      // An empty row stands for "no cell yet", which works because the first cell is never empty;
      // an empty first cell would lose its comma and shift the columns.
      for (const std::string& cell : cells)
        row += (row.empty() ? "" : ",") + cell;
      device(columns[column] + " " + problem, row, columns[column] + " " + problem);
    }
  }

  // Files the parser cannot read: spreadsheet "Unicode text" in UTF-16, with and without its
  // byte-order mark, and a file over storage.max_download_size.
  auto utf16 = [](const std::string& text, bool mark) {
    std::string out = mark ? "\xFF\xFE" : "";
    // A zero byte after each character makes UTF-16LE out of ASCII, 'a' becoming 61 00. That holds
    // for ASCII only, which is all the headers and the short row contain.
    for (char c : text) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const std::string wide = "文件编码为 UTF-16LE，请另存为 UTF-8 编码的 CSV";
  // The body stays empty for these four, since the upload loop builds their whole file itself.
  cases.push_back({"card file in UTF-16 with BOM", true, "", "4|" + wide});
  cases.push_back({"card file in UTF-16 without BOM", true, "", "4|" + wide});
  cases.push_back({"device file in UTF-16 with BOM", false, "", "4|" + wide});
  cases.push_back({"device file in UTF-16 without BOM", false, "", "4|" + wide});
  // 5000 digits exceed the limit of 4096 bytes set for this worker below, and the message quotes
  // that limit, so the two must change together.
  cases.push_back({"file too large", true, std::string(5000, '1') + ",2\n",
                   "4|文件过大: 超过 4096 字节的上限"});

  for (size_t i = 0; i < cases.size(); ++i) {
    // A reference, so that the job id assigned below stays in the list for the later loops.
    Case& c = cases[i];
    const std::string header = c.cards ? "iccid,msisdn\n"
                                       : "device_no,device_name,device_model,device_type,"
                                         "manufacturer,iccid_1,iccid_2,iccid_3,iccid_4\n";
    std::string file = header + c.body;
    if (c.name.find("UTF-16") != std::string::npos) {
      file = utf16(header + "1,2\n", c.name.find("with BOM") != std::string::npos);
    }
    const std::string key =
        c.key.empty() ? "e2e/" + tag + "/case-" + std::to_string(i) + ".csv" : c.key;
    Upload(key, file);
    c.job = c.cards ? sql_.Value(
                          "INSERT INTO tb_iot_card_import_task (creator, updater, task_no, "
                          "status, carrier_id, carrier_type, storage_key) VALUES (7, 7, "
                          "'E2E-" +
                          tag + "-" + std::to_string(i) + "', 1, 1, 'CMCC', '" + key +
                          "') RETURNING id")
                    : NewDeviceJob(key);
  }
  auto env = StorageEnv();
  env["TARVEN_STORAGE_MAX_DOWNLOAD_SIZE"] = "4096";
  // An ordinary payload is 12 bytes plus the digits of the id and fits easily, whereas the padding
  // of the oversized one fills 64 bytes by itself.
  env["TARVEN_QUEUE_MAX_PAYLOAD_SIZE"] = "64";
  StartWorker(env);
  for (const Case& c : cases) {
    Enqueue(c.cards ? "iot_card:import" : "device:import", "{\"task_id\":" + c.job + "}");
  }
  // A payload over queue.max_payload_size is given up before any handler reads it.
  auto oversized = Enqueue("iot_card:import", "{\"task_id\":" + cases[0].job + ",\"pad\":\"" +
                                                  std::string(64, 'x') + "\"}");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.cards ? "tb_iot_card_import_task" : "tb_device_import_task";
    std::string got;
    for (int tries = 0; tries < 600; ++tries) {
      // Writes the row in the notation of Case::want. The status filter leaves the result empty
      // until the job has ended, so counts from a running import are never compared. Status 4 with
      // no rows counted means the file as a whole was refused, and then the message takes the
      // place of the counts.
      got = sql_.Value(
          "SELECT CASE WHEN status = 4 AND total_count = 0 THEN '4|' || error_message ELSE "
          "concat_ws(' ', status, total_count, success_count, skip_count, fail_count) || '|' || "
          "(SELECT string_agg((e->>'line') || ':' || (e->>'reason'), ';') FROM "
          "jsonb_array_elements(failed_items) e) END FROM " +
          table + " WHERE id = " + c.job + " AND status IN (3, 4)");
      if (!got.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    // After 600 tries, about 30 seconds, got is still empty and only this case fails; the loop
    // goes on with the others.
    EXPECT_EQ(got, c.want);
  }
  auto archived = WaitForState("default", oversized.id, TaskState::kArchived);
  EXPECT_EQ(archived.state, TaskState::kArchived);
  EXPECT_EQ(archived.last_error.rfind("任务载荷过大", 0), 0u) << archived.last_error;
  EXPECT_EQ(StopWorker(), 0);
}

}  // namespace
}  // namespace tarven::testing
