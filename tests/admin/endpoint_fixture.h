// The endpoint started in-process on a free loopback port against the test Redis (a database
// number of its own) and a private PostgreSQL database, with a captured log.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "admin/endpoint.h"
#include "admin/http_client.h"
#include "admin/private_database.h"
#include "database/postgres.h"
#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "redis/client.h"
#include "task/log_capture.h"
#include "taskq/client.h"
#include "taskq/inspector.h"
#include "testing/servers.h"

namespace tarven::testing {

// SetUp flushes this database before each test, so nothing worth keeping may live under this
// number on the test Redis.
inline constexpr int kAdminRedisDb = 9;
// The endpoint is configured with this value and the helpers send it back. Tests also search
// replies and log entries for the exact text, so it must not occur there by chance.
inline const std::string kToken = "admin-test-token-0123456789";

class EndpointFixture : public ::testing::Test {
 protected:
  // Prepares the stores but does not start the endpoint; a derived fixture does that through
  // Start, which needs db_ and redis_options_ to be set.
  void SetUp() override {
    TARVEN_REQUIRE_REDIS();
    TARVEN_REQUIRE_POSTGRES();
    database_ = std::make_unique<PrivateDatabase>();
    auto db = database::InitPostgreSQL(database_->Config(), logger::Logger());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    redis_options_.address = RedisServer().address();
    redis_options_.db = kAdminRedisDb;
    redis_ = std::make_unique<redis::Client>(redis_options_);
    // Queues left by an earlier test would change the totals and the queue order that tests
    // compare.
    ASSERT_TRUE(redis_->Command(Ctx(), {"FLUSHDB"}).ok());
    client_ = std::make_unique<taskq::Client>(*redis_);
    inspector_ = std::make_unique<taskq::Inspector>(*redis_);
  }

  // The endpoint goes first because it was given *db_, which must stay open while requests can
  // still run. db_ is null when SetUp ended before the connection was made.
  void TearDown() override {
    endpoint_.reset();
    if (db_) db_->Close();
  }

  static config::AdminConfig DefaultConfig() {
    config::AdminConfig cfg;
    cfg.enabled = true;
    cfg.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests must ask endpoint_->port() for the real
    // one.
    cfg.port = 0;
    cfg.token = kToken;
    cfg.threads = 2;
    cfg.request_timeout = std::chrono::seconds(2);
    cfg.backend_timeout = std::chrono::seconds(2);
    return cfg;
  }

  // (Re)starts the endpoint; `redis` replaces the test Redis (to point it at a dead server).
  void Start(const config::AdminConfig& cfg = DefaultConfig(),
             std::optional<redis::Options> redis = std::nullopt) {
    // The old endpoint is gone before the new one starts, so a restart usually means a new port.
    // If the start fails, endpoint_ stays empty and Get, Post and Origin cannot be used.
    endpoint_.reset();
    auto started = admin::Endpoint::Start(
        cfg,
        admin::EndpointResources{*db_, redis.value_or(redis_options_), false, registry_, labels_},
        log_.logger());
    ASSERT_TRUE(started.ok()) << started.error().message();
    endpoint_ = std::move(*started);
  }

  // No token by default, since reads are open unless read_requires_token is set.
  HttpReply Get(const std::string& path, bool with_token = false) {
    HttpCall call{"GET", path, {}, ""};
    if (with_token) call.headers.emplace_back("Authorization", "Bearer " + kToken);
    return Send(endpoint_->port(), call);
  }

  // Carries all that an action needs: the token, a JSON content type and same-origin headers.
  // Tests of refusals build their own HttpCall instead.
  HttpReply Post(const std::string& path, const nlohmann::json& body) {
    return Send(endpoint_->port(), HttpCall{"POST",
                                            path,
                                            {{"X-Tarven-Token", kToken},
                                             {"Content-Type", "application/json"},
                                             {"Origin", Origin()},
                                             {"Sec-Fetch-Site", "same-origin"}},
                                            body.dump()});
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(endpoint_->port()); }

  static nlohmann::json Json(const HttpReply& reply) {
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing a parse error.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  static Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(10)); }

  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value; on
  // failure the caller gets an empty TaskInfo.
  taskq::TaskInfo Enqueue(const std::string& queue, const std::string& type,
                          const std::string& payload = "{}") {
    taskq::EnqueueOptions options;
    options.queue = queue;
    auto info = client_->Enqueue(Ctx(), type, payload, options);
    EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error().message());
    return info.ok() ? *info : taskq::TaskInfo{};
  }

  std::unique_ptr<PrivateDatabase> database_;
  std::shared_ptr<database::DB> db_;
  redis::Options redis_options_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<taskq::Client> client_;
  std::unique_ptr<taskq::Inspector> inspector_;
  metrics::Registry registry_;
  metrics::LabelFolder labels_{{"critical", "default", "low"}, {"email:send", "iot_card:import"}};
  // Built from registry_ and labels_, so it must be declared after both. The endpoint gets the
  // same registry_, which is how values set here show up in a scrape.
  metrics::WorkerMetrics worker_metrics_{registry_, labels_, 2};
  LogCapture log_;
  std::unique_ptr<admin::Endpoint> endpoint_;
};

}  // namespace tarven::testing
