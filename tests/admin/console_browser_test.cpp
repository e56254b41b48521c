// The web console in headless Chromium against the real worker binary: real tasks and a real card
// import run first, then the driver (browser/console_check.mjs) checks the page and clicks two
// actions, and this test checks their effect in Redis.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "admin/http_client.h"
#include "e2e/sql.h"
#include "e2e/test_storage.h"
#include "e2e/worker_fixture.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using taskq::TaskState;

// Distinctive enough to be searched for in the worker's log at the end of the test.
const std::string kConsoleToken = "browser-test-token-0123456789";

class ConsoleBrowserTest : public WorkerFixture {
 protected:
  ConsoleBrowserTest() : WorkerFixture(10) {}

  // Twenty cards, one repeated (skipped) and two with a 19-digit ICCID (failed, at lines 5 and
  // 12 of the card list).
  static std::string CardFile(const std::string& tag) {
    std::string csv = "ICCID,MSISDN\n";
    std::string first;
    int valid = 0;
    for (int line = 1; line <= 23; ++line) {
      std::string iccid;
      if (line == 5 || line == 12) {
        iccid = "8986" + tag + "9" + std::to_string(100000 + line).substr(0, 6);  // 19 digits
      } else if (line == 18) {
        iccid = first;
      } else {
        // 4 + 8 + 8 = 20 digits. The counter moves only for valid cards, so the first one ends in
        // 10000001.
        iccid = "8986" + tag + std::to_string(10000000 + ++valid);  // 20 digits
        if (first.empty()) first = iccid;
      }
      csv += iccid + ",1380000" + std::to_string(1000 + line) + "\n";
    }
    return csv;
  }

  // Polls the import row until its status is 3 or 4 and returns that. After 600 rounds with 50 ms
  // pauses, about 30 seconds, it returns an empty string, which fails the caller's comparison with
  // "3".
  std::string WaitForJob(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      std::string status =
          sql_.Value("SELECT status FROM tb_iot_card_import_task WHERE id = " + id);
      if (status == "3" || status == "4") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Idle means nothing pending and nothing active; scheduled and archived tasks do not hold it up.
  // A failed Stats call counts as not idle yet and is tried again. Running out of rounds records a
  // failure but lets the test go on.
  void WaitUntilIdle(const std::string& queue) {
    for (int i = 0; i < 600; ++i) {
      auto s = inspector_->Stats(Ctx(), queue);
      if (s.ok() && s->pending == 0 && s->active == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "queue " << queue << " did not drain";
  }

  Sql sql_;
};

TEST_F(ConsoleBrowserTest, ConsoleShowsTheQueuesAndJobsAndItsButtonsAct) {
  TARVEN_REQUIRE_S3();
  const char* node_bin = std::getenv("CONSOLE_NODE");
  const char* driver = std::getenv("CONSOLE_DRIVER");
  const char* screenshot = std::getenv("CONSOLE_SCREENSHOT");
  ASSERT_TRUE(node_bin != nullptr && driver != nullptr && screenshot != nullptr)
      << "run through browser/run.sh";
  // Removes the picture of an earlier run, which would otherwise satisfy the PNG check below even
  // if the driver wrote none.
  std::filesystem::remove(screenshot);

  // 8 random digits keep the ICCIDs apart from other runs and tests.
  const std::string tag = std::to_string(10000000 + std::random_device()() % 90000000);
  const std::string key = "browser/" + tag + "/cards.csv";
  Upload(Ctx(), key, CardFile(tag));
  // The carrier type is not "CTCC", so an ICCID must have 20 digits; that is what makes the two
  // 19-digit cards fail. The returned id goes into the task payload and the expectations.
  const std::string job = sql_.Value(
      "INSERT INTO tb_iot_card_import_task (created_at, updated_at, creator, updater, task_no, "
      "status, carrier_id, carrier_type, file_name, storage_key) VALUES (now(), now(), 7, 7, "
      "'BROWSER-" +
      tag + "', 1, 1, 'CMCC', 'cards.csv', '" + key + "') RETURNING id");

  // Picked here because both the worker's settings and the address given to the browser need it.
  const int port = FreeLoopbackPort();
  auto env = StorageEnv();
  env["TARVEN_ADMIN_ENABLED"] = "true";
  env["TARVEN_ADMIN_PORT"] = std::to_string(port);
  env["TARVEN_ADMIN_TOKEN"] = kConsoleToken;
  StartWorker(env);

  Enqueue("iot_card:import", "{\"task_id\":" + job + "}");
  taskq::EnqueueOptions critical;
  critical.queue = "critical";
  for (int i = 0; i < 3; ++i) {
    Enqueue("email:send",
            R"({"request_id":"browser-)" + tag + std::to_string(i) +
                R"(","to":"ops@example.com","subject":"s","body":"<b>b</b>"})",
            critical);
  }
  taskq::EnqueueOptions once;
  // With no retries allowed, the first failure archives the task at once, which gives the page an
  // archived task to run again.
  once.max_retry = 0;
  auto unroutable = Enqueue("report:render", R"({"report":"<script>alert(1)</script>"})", once);
  taskq::EnqueueOptions later;
  later.queue = "low";
  // An hour is far longer than the test, so both tasks are still scheduled when the page is
  // checked.
  later.process_in = 1h;
  for (int i = 0; i < 2; ++i)
    Enqueue("data:sync", "{}", later);

  // Everything must have settled before the browser starts, since the driver is given exact
  // counts, including zero pending in two queues.
  ASSERT_EQ(WaitForJob(job), "3");
  ASSERT_EQ(WaitForState("default", unroutable.id, TaskState::kArchived).state,
            TaskState::kArchived);
  WaitUntilIdle("critical");
  WaitUntilIdle("default");

  // The driver gets these as JSON and compares them with the page. At least five tasks were
  // processed: one import, three emails and the one that was archived.
  const json expect = {{"counts",
                        {{{"queue", "low"}, {"state", "scheduled"}, {"value", 2}},
                         {{"queue", "default"}, {"state", "archived"}, {"value", 1}},
                         {{"queue", "default"}, {"state", "pending"}, {"value", 0}},
                         {{"queue", "critical"}, {"state", "pending"}, {"value", 0}}}},
                       {"job",
                        {{"id", std::stoll(job)},
                         {"progress", "23 / 23"},
                         {"failed", {"5", "12"}},
                         {"search", "8986" + tag + "9100012"},
                         {"found", {"12"}}}},
                       {"processed_today_at_least", 5},
                       {"task", {{"queue", "default"}, {"id", unroutable.id}}}};
  ChildProcess node({node_bin, driver},
                    {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     {"HOME", dir_},
                     {"CONSOLE_URL", "http://127.0.0.1:" + std::to_string(port) + "/"},
                     {"CONSOLE_TOKEN", kConsoleToken},
                     {"CONSOLE_EXPECT", expect.dump()},
                     {"CONSOLE_SCREENSHOT", screenshot}},
                    dir_);
  auto finished = node.Wait(180s);
  // No value means the driver did not finish within the limit; its output is then the only clue,
  // so it is printed.
  ASSERT_TRUE(finished.has_value()) << node.Stdout() << node.Stderr();
  EXPECT_EQ(finished->code, 0) << node.Stdout() << node.Stderr();
  std::cout << node.Stdout();

  // rfind with position 0 is a starts-with test, here for the PNG signature.
  EXPECT_EQ(ReadFile(screenshot).rfind("\x89PNG", 0), 0u) << screenshot;
  // The first effect of the clicks: the pause key exists for the default queue.
  EXPECT_EQ(redis_->Command(Ctx(), {"EXISTS", "tq:{default}:paused"})->integer, 1);
  // The second effect: the archived task is pending again. This relies on the pause coming before
  // the run, or a free slot could take the task and archive it once more.
  auto task = inspector_->GetTask(Ctx(), "default", unroutable.id);
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->state, TaskState::kPending);  // and it stays so: the queue is paused
  const std::string log = Log();
  // Both actions must also be logged, with the action and queue fields next to each other in this
  // order.
  for (const char* action :
       {"\"action\":\"pause\",\"queue\":\"default\"", "\"action\":\"run\",\"queue\":\"default\""}) {
    EXPECT_NE(log.find(action), std::string::npos) << action << "\n" << log;
  }
  EXPECT_EQ(log.find(kConsoleToken), std::string::npos);
  // The worker exits with 0 only after a signal-driven shutdown, so a fatal log entry would show
  // up here as 1.
  EXPECT_EQ(StopWorker(), 0);
}

}  // namespace
}  // namespace tarven::testing
