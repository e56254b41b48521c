// The operations endpoint over real HTTP against the test Redis and a private PostgreSQL
// database: the console API and its actions, access rules, the metrics scrape, readiness and the
// request limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>

#include "admin/endpoint_fixture.h"
#include "metrics/exposition_check.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using taskq::TaskState;

// As a browser sends a query value.
std::string PercentEncoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and would index
  // kHex below zero.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High half first, then low: '%' is 0x25 and becomes "%25". A multi-byte UTF-8 character is
      // encoded byte by byte.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Starts the endpoint with the default configuration before each test and adds helpers that look
// behind the HTTP API, into Redis and the database.
class EndpointTest : public EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check Start would go on and dereference a db_ that may be null.
    if (HasFatalFailure() || IsSkipped()) return;
    Start();
  }

  // Reads the state straight from Redis rather than through the endpoint. Any error gives nullopt,
  // which the tests take as "the task is gone".
  std::optional<TaskState> StateOf(const std::string& queue, const std::string& id) {
    auto t = inspector_->GetTask(Ctx(), queue, id);
    if (!t.ok()) return std::nullopt;
    return t->state;
  }

  // Fetches the metrics without a token and parses them strictly. If parsing fails, the test is
  // marked failed and an empty Exposition is returned, so later lookups fail as well instead of
  // crashing here.
  Exposition Scrape() {
    HttpReply reply = Get("/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    Result<Exposition> parsed = ParseStrictly(reply.body);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << reply.body;
    return parsed.ok() ? *parsed : Exposition{};
  }

  // Inserts a card import job and returns its id as text. `counts` is pasted in as four SQL
  // numbers in column order: total, success, skip, fail. `failed` is JSON placed between single
  // quotes, so it must not contain one. The random part of task_no keeps several jobs in one test
  // apart.
  std::string InsertCardJob(int status, const std::string& counts, const std::string& failed) {
    return database_->Value(
        "INSERT INTO tb_iot_card_import_task (created_at, updated_at, creator, updater, task_no, "
        "status, carrier_id, carrier_type, file_name, total_count, success_count, skip_count, "
        "fail_count, failed_items) VALUES (now(), now(), 1, 1, 'IMP-" +
        RandomPrefix() + "', " + std::to_string(status) + ", 1, 'CMCC', 'cards.csv', " + counts +
        ", '" + failed + "') RETURNING id");
  }
};

TEST_F(EndpointTest, ConsoleApiListsQueuesAndTasks) {
  auto pending = Enqueue("default", "email:send", R"({"to":"<b>a@example.com</b>"})");
  Enqueue("default", "email:send");
  auto archived = Enqueue("critical", "iot_card:import", "{\"task_id\":1}");
  ASSERT_TRUE(inspector_->Archive(Ctx(), "critical", archived.id).ok());
  ASSERT_TRUE(inspector_->Pause(Ctx(), "critical").ok());

  // "critical" got its first task after "default" and is still expected first, so the list does
  // not follow the order of creation.
  json queues = Json(Get("/api/queues"))["queues"];
  ASSERT_EQ(queues.size(), 2u) << queues;
  EXPECT_EQ(queues[0]["queue"], "critical");
  EXPECT_EQ(queues[0]["archived"], 1);
  EXPECT_EQ(queues[0]["paused"], true);
  EXPECT_EQ(queues[1]["pending"], 2);
  EXPECT_EQ(queues[1]["paused"], false);

  // With one task per page, total must still be 2: it counts the whole list, not the page.
  json page = Json(Get("/api/tasks?queue=default&state=pending&size=1"));
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["tasks"].size(), 1u);
  EXPECT_EQ(page["tasks"][0]["id"], pending.id);  // next to run first
  EXPECT_EQ(page["tasks"][0]["payload"], R"({"to":"<b>a@example.com</b>"})");
  json second = Json(Get("/api/tasks?queue=default&state=pending&size=1&page=2"));
  ASSERT_EQ(second["tasks"].size(), 1u);
  EXPECT_NE(second["tasks"][0]["id"], pending.id);

  // Each query breaks one rule: an unknown state, a missing queue, a size of zero, a page that is
  // not a number, an unknown kind, too many days, an unknown list. All must be refused with 400
  // rather than quietly replaced by a default.
  for (const char* bad : {"/api/tasks?queue=default&state=sleeping", "/api/tasks?state=pending",
                          "/api/tasks?queue=default&state=pending&size=0",
                          "/api/tasks?queue=default&state=pending&page=x", "/api/imports?kind=cars",
                          "/api/history?days=91", "/api/imports/items?kind=card&id=1&list=all"}) {
    EXPECT_EQ(Get(bad).status, 400) << bad;
  }
  EXPECT_EQ(Get("/api/nothing").status, 404);
}

TEST_F(EndpointTest, ActionsChangeRedisAndAreLogged) {
  // One row for each action tried: the state the task starts in, the HTTP status expected and the
  // state afterwards. A 409 row ends in the state it began with, since a refused action must leave
  // the task alone. The loop can only prepare pending and archived tasks, so another value of
  // `from` needs more setup there.
  const struct {
    const char* action;
    TaskState from;
    int status;
    std::optional<TaskState> to;  // none: the task is gone
  } cases[] = {
      {"run", TaskState::kArchived, 200, TaskState::kPending},
      {"run", TaskState::kPending, 409, TaskState::kPending},
      {"archive", TaskState::kPending, 200, TaskState::kArchived},
      {"delete", TaskState::kArchived, 200, std::nullopt},
      {"cancel", TaskState::kPending, 409, TaskState::kPending},
  };
  for (const auto& c : cases) {
    auto task = Enqueue("default", "email:send");
    // A new task is pending already. Archiving goes through the inspector, not the API, so that it
    // adds no entry to the action log counted below.
    if (c.from == TaskState::kArchived) {
      ASSERT_TRUE(inspector_->Archive(Ctx(), "default", task.id).ok());
    }
    HttpReply reply =
        Post(std::string("/api/tasks/") + c.action, {{"queue", "default"}, {"id", task.id}});
    EXPECT_EQ(reply.status, c.status) << c.action << ": " << reply.body;
    // Both sides are optional, so a deleted task matches the row whose `to` is nullopt.
    EXPECT_EQ(StateOf("default", task.id), c.to) << c.action;
  }
  // An unknown id is a well-formed request and gets 404; a missing id or a body that is not an
  // object gets 400. Only the first of these three reaches the action log.
  EXPECT_EQ(Post("/api/tasks/run", {{"queue", "default"}, {"id", "no-such-task"}}).status, 404);
  EXPECT_EQ(Post("/api/tasks/run", {{"queue", "default"}}).status, 400);
  EXPECT_EQ(Post("/api/tasks/run", json::array()).status, 400);

  EXPECT_EQ(Post("/api/queues/pause", {{"queue", "default"}}).status, 200);
  // "default" is the only queue in this test, so it is at index 0.
  EXPECT_EQ(Json(Get("/api/queues"))["queues"][0]["paused"], true);
  EXPECT_EQ(Post("/api/queues/resume", {{"queue", "default"}}).status, 200);
  // Resuming must remove the key itself, not just store another value in it.
  EXPECT_EQ(redis_->Command(Ctx(), {"EXISTS", "tq:{default}:paused"})->integer, 0);

  // Entries come in the order of the requests: 0 to 4 are the table rows, 5 is the unknown task, 6
  // is pause and 7 is resume. Entry 1 is the run refused with 409, so an action that fails is
  // logged too, with a result other than "ok".
  auto logged = log_.Entries("管理操作");
  ASSERT_EQ(logged.size(), 8u);  // five cases, the unknown task, pause and resume
  EXPECT_EQ(logged[0]["remote_addr"], "127.0.0.1");
  EXPECT_EQ(logged[0]["action"], "run");
  EXPECT_EQ(logged[0]["queue"], "default");
  EXPECT_FALSE(logged[0]["task_id"].get<std::string>().empty());
  EXPECT_EQ(logged[0]["result"], "ok");
  EXPECT_NE(logged[1]["result"], "ok");
  EXPECT_EQ(logged[6]["action"], "pause");
  // Looks through every captured entry, not just the action log, since the token must not leak
  // through any message.
  for (const auto& entry : log_.Entries())
    EXPECT_EQ(entry.dump().find(kToken), std::string::npos) << entry.dump();
}

TEST_F(EndpointTest, RefusedRequestsChangeNothing) {
  auto task = Enqueue("default", "email:send");
  // The task is archived so that a run which got through by mistake would move it to pending, and
  // the state check after the loop would notice.
  ASSERT_TRUE(inspector_->Archive(Ctx(), "default", task.id).ok());
  // The body is a valid run request, so a refusal can only come from the method, the headers or
  // the token.
  const std::string body = json{{"queue", "default"}, {"id", task.id}}.dump();
  const std::string origin = Origin();
  const struct {
    const char* name;
    HttpCall call;
    int status;
  } cases[] = {
      {"GET of an action", {"GET", "/api/tasks/run?queue=default&id=" + task.id, {}, ""}, 405},
      {"no token", {"POST", "/api/tasks/run", {{"Content-Type", "application/json"}}, body}, 401},
      {"wrong token",
       {"POST",
        "/api/tasks/run",
        {{"X-Tarven-Token", "wrong-token-0123456789"}, {"Content-Type", "application/json"}},
        body},
       401},
      {"form post with token",
       {"POST",
        "/api/tasks/run",
        {{"X-Tarven-Token", kToken}, {"Content-Type", "application/x-www-form-urlencoded"}},
        body},
       415},
      {"cross-site",
       {"POST",
        "/api/tasks/run",
        {{"X-Tarven-Token", kToken},
         {"Content-Type", "application/json"},
         {"Origin", "http://attacker.example"},
         {"Sec-Fetch-Site", "cross-site"}},
        body},
       403},
      {"read through a re-bound host name",
       {"GET", "/api/queues", {{"Host", "attacker.example:9470"}}, ""},
       403},
      {"preflight",
       {"OPTIONS", "/api/tasks/run", {{"Origin", "http://attacker.example"}}, ""},
       405},
  };
  for (const auto& c : cases) {
    HttpReply reply = Send(endpoint_->port(), c.call);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // Without this header a browser does not let a page from another origin read the reply. It
    // must be missing on the preflight's answer as well.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u) << c.name;
    EXPECT_EQ(reply.body.find(kToken), std::string::npos) << c.name;
  }
  EXPECT_EQ(StateOf("default", task.id), TaskState::kArchived);
  // Refusals are logged under a message of their own, and the lookup for the shorter message must
  // not count them. Four is also the number of POST rows in the table; the two GET rows and the
  // OPTIONS row make up the other three.
  EXPECT_EQ(log_.Entries("管理操作").size(), 0u);
  EXPECT_EQ(log_.Entries("管理操作被拒绝").size(), 4u);

  config::AdminConfig strict = DefaultConfig();
  strict.read_requires_token = true;
  // Replaces the running endpoint. Get asks for the port on each call, so the requests below reach
  // the new one.
  Start(strict);
  EXPECT_EQ(Get("/api/queues").status, 401);
  EXPECT_EQ(Get("/metrics").status, 401);
  EXPECT_EQ(Get("/api/queues", true).status, 200);
  EXPECT_EQ(Get("/healthz").status, 200);  // probes need no token
  EXPECT_EQ(Get("/").status, 200);         // the page itself holds no data
}

TEST_F(EndpointTest, MetricsReflectRedisAndPostgres) {
  for (int i = 0; i < 3; ++i)
    Enqueue("default", "email:send");
  auto archived = Enqueue("low", "report:render");
  ASSERT_TRUE(inspector_->Archive(Ctx(), "low", archived.id).ok());
  ASSERT_TRUE(inspector_->Pause(Ctx(), "low").ok());
  // Status 1 is reported as "pending" and 2 as "processing", so one pending and two processing
  // jobs are expected below. The metric counts jobs, not the rows inside them.
  InsertCardJob(1, "0, 0, 0, 0", "[]");
  InsertCardJob(2, "100, 40, 2, 1", "[]");
  InsertCardJob(2, "10, 1, 0, 0", "[]");
  // No worker runs in this test, so the start of a task is recorded by hand in the registry the
  // endpoint exposes.
  worker_metrics_.TaskStarted(1, "default", "email:send");

  Exposition e = Scrape();
  EXPECT_EQ(e.Value("tarven_queue_tasks", {{"queue", "default"}, {"state", "pending"}}), 3);
  EXPECT_EQ(e.Value("tarven_queue_tasks", {{"queue", "low"}, {"state", "archived"}}), 1);
  // The zero must be an exposed sample: a missing series gives an empty optional, which does not
  // equal 0. The same holds for the other zeros here.
  EXPECT_EQ(e.Value("tarven_queue_tasks", {{"queue", "low"}, {"state", "pending"}}), 0);
  EXPECT_EQ(e.Value("tarven_queue_paused", {{"queue", "low"}}), 1);
  EXPECT_EQ(e.Value("tarven_queue_paused", {{"queue", "default"}}), 0);
  EXPECT_EQ(e.Value("tarven_queue_processed_today", {{"queue", "default"}}), 0);
  EXPECT_EQ(e.Value("tarven_queue_servers"), 0);
  EXPECT_EQ(e.Value("tarven_import_jobs", {{"kind", "card"}, {"status", "processing"}}), 2);
  EXPECT_EQ(e.Value("tarven_import_jobs", {{"kind", "card"}, {"status", "pending"}}), 1);
  EXPECT_EQ(e.Value("tarven_import_jobs", {{"kind", "device"}, {"status", "failed"}}), 0);
  EXPECT_EQ(e.Value("tarven_tasks_started_total", {{"queue", "default"}, {"type", "email:send"}}),
            1);
  EXPECT_EQ(e.Value("tarven_worker_slot_busy", {{"slot", "1"}}), 1);
  EXPECT_GT(*e.Value("tarven_process_resident_memory_bytes"), 0);
  for (const char* source : {"process", "redis", "postgres"})
    EXPECT_EQ(e.Value("tarven_metrics_source_up", {{"source", source}}), 1) << source;
}

// Every family a panel of deploy/grafana-dashboard.json queries is one the endpoint exposes.
TEST_F(EndpointTest, DashboardQueriesOnlyExposedFamilies) {
  // Gives the scrape a queue to report on, so that the families kept per queue have a sample.
  Enqueue("default", "email:send");
  Exposition e = Scrape();
  std::ifstream file(TARVEN_DASHBOARD_PATH);
  // A missing or broken file does not throw here; it yields a value that is not an object, and the
  // assertion below then prints the path.
  const json dashboard = json::parse(file, nullptr, false);
  ASSERT_TRUE(dashboard.is_object()) << TARVEN_DASHBOARD_PATH;
  // Picks metric names out of a query: "rate(tarven_tasks_started_total[5m])" gives
  // "tarven_tasks_started_total". The last character must be a letter, so a trailing underscore is
  // left out.
  const std::regex name("tarven_[a-z_]*[a-z]");
  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", json::array())) {
      const std::string expr = target["expr"];
      ++queries;
      for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it) {
        std::string family = it->str();
        // A histogram's bucket series belong to the family without the suffix, so the seven
        // characters of "_bucket" are cut off before the lookup.
        if (family.ends_with("_bucket")) family.resize(family.size() - 7);
        EXPECT_TRUE(e.families.count(family)) << family << " in " << panel["title"];
      }
    }
  }
  // If the dashboard had no targets the loops would check nothing and the test would pass emptily.
  EXPECT_GT(queries, 0);
}

// A loopback port where something accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // There is no accept call: the kernel completes connections into the backlog by itself, so a
    // client connects and sends but never gets a reply.
    listen(fd_, 16);
    // sin_port was left at zero, so bind chose a free port; getsockname tells which.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Once the socket is closed nothing listens on the port, and a new connection is refused at
  // once.
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(EndpointTest, ReadinessAndMetricsWhenRedisFails) {
  HttpReply ready = Get("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  // Storage that is not configured is reported as such and does not keep the endpoint from being
  // ready.
  EXPECT_EQ(Json(ready)["checks"]["storage"]["status"], "not configured");
  EXPECT_EQ(Get("/healthz").body, R"({"status":"ok"})");

  // Must outlive the loop below: its connections have to hang until the backend timeout, unlike
  // those to the closed port.
  SilentServer silent;
  int closed_port = 0;
  {
    // Lives only for this block; its destructor leaves behind a port number where connections are
    // refused.
    SilentServer gone;
    closed_port = gone.port();
  }
  config::AdminConfig cfg = DefaultConfig();
  // Far below the two seconds allowed for the probe, so the check leaves room for a slow machine
  // but still catches a probe that waits without limit.
  cfg.backend_timeout = 300ms;
  for (int port : {silent.port(), closed_port}) {
    redis::Options dead = redis_options_;
    dead.address = "127.0.0.1:" + std::to_string(port);
    // Only the endpoint's Redis is swapped for the dead one. PostgreSQL stays as it was, so its
    // check must still say "up" and its source must still be 1.
    Start(cfg, dead);
    const auto begin = std::chrono::steady_clock::now();
    HttpReply reply = Get("/readyz");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << port;
    EXPECT_EQ(reply.status, 503) << reply.body;
    json body = Json(reply);
    EXPECT_EQ(body["status"], "not ready");
    EXPECT_EQ(body["checks"]["redis"]["status"], "down");
    EXPECT_EQ(body["checks"]["postgres"]["status"], "up");

    Exposition e = Scrape();
    EXPECT_EQ(e.Value("tarven_metrics_source_up", {{"source", "redis"}}), 0);
    EXPECT_EQ(e.Value("tarven_metrics_source_up", {{"source", "postgres"}}), 1);
    // The family is left out rather than reported as zeros, so an outage cannot be mistaken for
    // empty queues.
    EXPECT_FALSE(e.families.count("tarven_queue_tasks"));
    // A server that never answers runs into the timeout and gives 504; a refused connection gives
    // 503.
    EXPECT_EQ(Get("/api/queues").status, port == silent.port() ? 504 : 503);
  }
}

TEST_F(EndpointTest, ImportJobsWithProgressAndSearchableItems) {
  // Three failed rows chosen for the searches below. Row 7 has both SQL wildcards, "_" and "%", in
  // its iccid, and only row 3 has an msisdn. Rows 3 and 7 have "ICCID" in the reason, while row 13
  // has it only as a field name.
  const std::string failed =
      R"([{"line":3,"iccid":"8986001","msisdn":"13800000003","reason":"ICCID 已存在"},)"
      R"({"line":7,"iccid":"8986_100%","reason":"该运营商 ICCID 必须为 20 位"},)"
      R"({"line":13,"iccid":"8986003","reason":"数据库写入失败"}])";
  const std::string running = InsertCardJob(2, "5000, 1200, 30, 3", failed);
  InsertCardJob(3, "10, 10, 0, 0", "[]");

  json jobs = Json(Get("/api/imports?kind=card&status=2"));
  EXPECT_EQ(jobs["total"], 1);
  ASSERT_EQ(jobs["jobs"].size(), 1u);
  // The helper returns the id as text but the API sends a number, hence the conversion.
  EXPECT_EQ(jobs["jobs"][0]["id"], std::stoll(running));
  EXPECT_EQ(jobs["jobs"][0]["total_count"], 5000);
  EXPECT_EQ(jobs["jobs"][0]["success_count"], 1200);
  EXPECT_EQ(Json(Get("/api/imports?kind=card"))["total"], 2);
  EXPECT_EQ(Json(Get("/api/imports?kind=device"))["total"], 0);
  // Both jobs were inserted with the file name cards.csv, so the search finds the two of them.
  EXPECT_EQ(Json(Get("/api/imports?kind=card&q=cards.csv"))["total"], 2);
  EXPECT_EQ(Json(Get("/api/imports?kind=card&q=nothing"))["total"], 0);

  // Each search text with the line numbers it must find, in stored order. "iccid" must not find
  // row 13, because the names of fields are not searched. If wildcards were not taken literally,
  // "%" and "_" would match all three rows instead of row 7 alone.
  const struct {
    const char* search;
    std::vector<std::string> lines;
  } cases[] = {
      // Letter case is ignored and wildcards are taken literally; "7" finds line 7 by number.
      {"", {"3", "7", "13"}}, {"7", {"7"}}, {"已存在", {"3"}},      {"iccid", {"3", "7"}},
      {"%", {"7"}},           {"_", {"7"}}, {"13800000003", {"3"}}, {"nowhere", {}},
  };
  for (const auto& c : cases) {
    json page = Json(Get("/api/imports/items?kind=card&list=failed&id=" + running +
                         "&q=" + PercentEncoded(c.search)));
    std::vector<std::string> lines;
    for (const auto& item : page["items"])
      lines.push_back(item["line"]);
    EXPECT_EQ(lines, c.lines) << c.search;
    // While a search is active, total counts the matches and not all failed rows.
    EXPECT_EQ(page["total"], c.lines.size()) << c.search;
  }
  json second = Json(Get("/api/imports/items?kind=card&list=failed&size=2&page=2&id=" + running));
  EXPECT_EQ(second["total"], 3);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["reason"], "数据库写入失败");
  // The helper fills only failed_items, so the skipped list of the same job is empty.
  EXPECT_EQ(Json(Get("/api/imports/items?kind=card&list=skipped&id=" + running))["total"], 0);
  // The id belongs to a card job, so asking for it as a device job must not return the card's
  // rows.
  EXPECT_EQ(Json(Get("/api/imports/items?kind=device&list=failed&id=" + running))["total"], 0);
}

// Sends `head`, then a byte of body every `interval` until the server answers or closes (at most
// `bytes` of them); returns the answer's status line and how long it took to come.
std::pair<std::string, std::chrono::steady_clock::duration> TrickledBody(
    int port, const std::string& head, std::chrono::milliseconds interval, int bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The clock starts before connecting, so the returned time covers the whole exchange.
  const auto begin = std::chrono::steady_clock::now();
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    for (int i = 0; i < bytes && answer.empty(); ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{fd, POLLIN, 0};
      // The poll is both the pause between bytes and the watch for an answer: when nothing arrives
      // within `interval`, the next byte is sent.
      if (poll(&p, 1, static_cast<int>(interval.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // The server closed or reset the connection without an answer; the returned status line is
      // then empty.
      if (n <= 0) break;
      answer.assign(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return {answer.substr(0, answer.find("\r\n")), std::chrono::steady_clock::now() - begin};
}

TEST_F(EndpointTest, RequestLimits) {
  // 70 KiB of spaces is not valid JSON either, so 413 rather than 400 shows that the size is
  // checked before the body is parsed.
  HttpReply big = Send(endpoint_->port(),
                       HttpCall{"POST",
                                "/api/tasks/run",
                                {{"X-Tarven-Token", kToken}, {"Content-Type", "application/json"}},
                                std::string(70 * 1024, ' ')});
  EXPECT_EQ(big.status, 413);

  config::AdminConfig cfg = DefaultConfig();
  cfg.request_timeout = 1s;
  Start(cfg);
  // A client that never finishes its request loses the connection after the time-out, and the
  // endpoint keeps serving others meanwhile.
  std::thread slow([port = endpoint_->port()] {
    const auto begin = std::chrono::steady_clock::now();
    // The blank line that ends the headers is missing, so the request never becomes complete.
    // SendRaw returns when the server closes; its own receive limit is 30 seconds, so finishing
    // within 5 means that the endpoint hung up.
    SendRaw(port, "GET /api/queues HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  });
  EXPECT_EQ(Get("/healthz").status, 200);
  // A std::thread that is still joinable when destroyed terminates the program, and its check must
  // finish before the test does.
  slow.join();

  // A body that comes a byte at a time is cut off at the time-out, however long the client keeps
  // sending.
  const std::string head =
      "POST /api/tasks/run HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarven-Token: " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  // At 50 ms a byte the promised 1000 bytes would take about 50 seconds, and no single pause comes
  // near the one-second limit. Only a limit on the request as a whole can answer within 3 seconds.
  auto [status, took] = TrickledBody(endpoint_->port(), head, 50ms, 1000);
  EXPECT_EQ(status.substr(0, 12), "HTTP/1.1 408") << status;
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace tarven::testing
