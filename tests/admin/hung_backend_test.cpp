// The endpoint while PostgreSQL or Redis hangs (SIGSTOP), against servers of the test's own: the
// readiness probe still answers within the backend timeout and names what is down, requests that
// wait on the hung server leave a thread for the probes, a scrape marks the source down, and all
// is ready again once the server resumes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "admin/endpoint.h"
#include "admin/http_client.h"
#include "database/db.h"
#include "database/pg_cluster.h"
#include "metrics/exposition_check.h"
#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "redis/redis_process.h"
#include "testing/schema_sql.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kBackendTimeout = 500ms;
// The statement to a hung PostgreSQL is given up after the data layer's cancel grace.
constexpr auto kCancelGrace = 3s;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class HungBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PgCluster::Start();
    ASSERT_NE(pg_, nullptr) << "the private PostgreSQL cluster did not start";
    redis_ = RedisProcess::Start();
    ASSERT_NE(redis_, nullptr) << "the private Redis did not start";
    Result<std::string> schema = ExecSql(pg_->Params(), SchemaSql(TARVEN_SCHEMA_PATH));
    ASSERT_TRUE(schema.ok()) << schema.error().message();
    db_ = std::make_unique<database::DB>(
        pg_->Params(), database::DB::PoolLimits{},
        database::ormLogger(logger::Logger(), 100ms, true, database::LogLevel::kSilent));
    config::AdminConfig cfg;
    cfg.enabled = true;
    cfg.port = 0;
    cfg.threads = 2;
    cfg.request_timeout = 10s;
    cfg.backend_timeout = kBackendTimeout;
    redis::Options redis;
    redis.address = redis_->address();
    auto started = admin::Endpoint::Start(
        cfg, admin::EndpointResources{*db_, redis, false, registry_, labels_}, logger::Logger());
    ASSERT_TRUE(started.ok()) << started.error().message();
    endpoint_ = std::move(*started);
  }

  void TearDown() override {
    if (pg_) pg_->Thaw();
    if (redis_) redis_->Thaw();
    endpoint_.reset();
    if (db_) db_->Close();
  }

  HttpReply Get(const std::string& path) {
    return Send(endpoint_->port(), HttpCall{"GET", path, {}, ""});
  }

  // GET `path`, and how long it took.
  std::pair<HttpReply, Clock::duration> Timed(const std::string& path) {
    const auto begin = Clock::now();
    HttpReply reply = Get(path);
    return {reply, Clock::now() - begin};
  }

  bool BecomesReady() {
    for (int i = 0; i < 100; ++i) {
      if (Get("/readyz").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<PgCluster> pg_;
  std::unique_ptr<RedisProcess> redis_;
  std::unique_ptr<database::DB> db_;
  metrics::Registry registry_;
  metrics::LabelFolder labels_{{"default"}, {"email:send"}};
  std::unique_ptr<admin::Endpoint> endpoint_;
};

TEST_F(HungBackendTest, ProbesAnswerInTimeAndScrapesMarkTheSourceDown) {
  const struct {
    const char* name;
    const char* other;
    const char* api;  // a console read that waits on this server
    std::function<void()> freeze, thaw;
    Clock::duration longest_wait;  // of a request that waits on the hung server
  } cases[] = {
      {"postgres", "redis", "/api/imports?kind=card", [this] { pg_->Freeze(); },
       [this] { pg_->Thaw(); }, kBackendTimeout + kCancelGrace + 2s},
      {"redis", "postgres", "/api/queues", [this] { redis_->Freeze(); }, [this] { redis_->Thaw(); },
       kBackendTimeout + 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Get("/readyz").status, 200);
    c.freeze();

    // Probes in a row: the first check is still running on the hung server when the next ones
    // come, and they wait for it rather than start more.
    for (int i = 0; i < 3; ++i) {
      auto [ready, took] = Timed("/readyz");
      EXPECT_LT(took, kBackendTimeout + 700ms) << Seconds(took);
      EXPECT_EQ(ready.status, 503) << ready.body;
      const json body = json::parse(ready.body, nullptr, false);
      EXPECT_EQ(body["status"], "not ready");
      EXPECT_EQ(body["checks"][c.name]["status"], "down") << ready.body;
      EXPECT_EQ(body["checks"][c.other]["status"], "up") << ready.body;
    }

    // Console reads wait on the hung server; with two threads only one of them may (the others
    // are answered "busy", only the first of them after a short wait), and the other thread still
    // answers the probes in time however many reads come before them.
    std::vector<HttpReply> reads(6);
    std::vector<std::thread> readers;
    for (auto& reply : reads)
      readers.emplace_back([&, path = c.api] { reply = Get(path); });
    std::this_thread::sleep_for(100ms);
    auto [live, live_took] = Timed("/healthz");
    EXPECT_EQ(live.status, 200);
    EXPECT_LT(live_took, 600ms) << Seconds(live_took);
    EXPECT_EQ(Timed("/readyz").first.status, 503);
    for (auto& t : readers)
      t.join();
    int busy = 0;
    for (const HttpReply& reply : reads) {
      EXPECT_GE(reply.status, 503) << reply.body;
      if (reply.status == 503 && reply.body.find("busy") != std::string::npos) ++busy;
    }
    EXPECT_GE(busy, 1);

    auto [scrape, scrape_took] = Timed("/metrics");
    EXPECT_LT(scrape_took, c.longest_wait) << Seconds(scrape_took);
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    Result<Exposition> parsed = ParseStrictly(scrape.body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->Value("tarven_metrics_source_up", {{"source", c.name}}), 0);
    EXPECT_EQ(parsed->Value("tarven_metrics_source_up", {{"source", c.other}}), 1);

    c.thaw();
    EXPECT_TRUE(BecomesReady());
  }
}

}  // namespace
}  // namespace tarven::testing
