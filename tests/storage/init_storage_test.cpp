/*
 * Checks initStorage by its two visible results, the returned pointer and the one log entry it
 * writes. The tests start from the complete settings of Configured(), clear a field where a
 * failure is wanted, and then read back what the logger inside Logged delivered to its in-memory
 * sink.
 */
#include "storage/init_storage.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logger/core.h"
#include "logger/sink.h"

namespace tarven::storage {
namespace {

class MemorySink final : public logger::Sink {
 public:
  Status Write(std::string_view entry) override {
    // The lock covers writers and readers alike; entries() returns a copy, so a test can index its
    // snapshot without holding the lock.
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
    return Ok();
  }
  Status Sync() override { return Ok(); }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

struct Logged {
  // Must stay declared before log: members are initialised in declaration order and log's
  // initialiser copies this pointer.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  logger::Logger log{std::make_shared<logger::Core>(
      logger::CoreOptions{.level = logger::Level::kDebug, .add_caller = false},
      std::vector<std::shared_ptr<logger::Sink>>{sink})};
};

config::StorageConfig Configured() {
  config::StorageConfig c;
  c.provider = "s3";
  c.s3 = {"127.0.0.1:9000", "", "bkt", "AKID", "top-secret", false, true};
  return c;
}

TEST(InitStorageTest, NotConfiguredWithoutProviderOrEndpoint) {
  // The unary plus turns each captureless lambda into a plain function pointer, giving the braced
  // list a single element type.
  for (auto change : {+[](config::StorageConfig& c) { c.provider.clear(); },
                      +[](config::StorageConfig& c) { c.s3.endpoint.clear(); }}) {
    Logged logged;
    config::StorageConfig config = Configured();
    change(config);
    EXPECT_EQ(initStorage(config, logged.log), nullptr);
    auto entries = logged.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("INFO"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("\"对象存储未配置，跳过初始化\""), std::string::npos) << entries[0];
  }
}

TEST(InitStorageTest, ProviderFailureIsAWarning) {
  Logged logged;
  config::StorageConfig config = Configured();
  // Provider and endpoint stay set, so this gets past the "not configured" exit and fails in
  // building the provider.
  config.s3.access_key_id.clear();
  EXPECT_EQ(initStorage(config, logged.log), nullptr);
  auto entries = logged.sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("WARN"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("\"初始化对象存储失败，功能将不可用\""), std::string::npos);
  EXPECT_NE(entries[0].find("\"error\":\"S3 凭证未配置：access_key_id 和 secret_access_key 必填\""),
            std::string::npos)
      << entries[0];
}

TEST(InitStorageTest, BuildsTheServiceAndLogsProviderAndBucket) {
  Logged logged;
  auto service = initStorage(Configured(), logged.log);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Bucket(), "bkt");
  auto entries = logged.sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("\"对象存储已初始化\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("\"provider\":\"s3\",\"bucket\":\"bkt\""), std::string::npos)
      << entries[0];
  // The secret from Configured() must not reach the log.
  EXPECT_EQ(entries[0].find("top-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarven::storage
