// What the import handler tests share: the test database, the local S3 bucket, a log to read
// back, and the API service's side of an import (a pending job row and its uploaded file).
// Every test works under a random prefix of its own (ICCIDs, device numbers, job numbers,
// object keys), so tests running at the same time against the same servers never meet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/pg_test_db.h"
#include "database/postgres.h"
#include "storage/s3_provider.h"
#include "storage/service.h"
#include "task/log_capture.h"
#include "task/make_task.h"
#include "testing/servers.h"

namespace tarven::testing {

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_POSTGRES();
    TARVEN_REQUIRE_S3();
    prefix_ = RandomPrefix();
    Result<std::shared_ptr<database::DB>> db =
        database::InitPostgreSQL(TestDatabaseConfig(), logger::Logger());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;

    temp_dir_ = std::filesystem::temp_directory_path() / ("import-test-" + prefix_);
    std::filesystem::create_directories(temp_dir_);
    S3Server s3;
    config::StorageConfig cfg;
    cfg.provider = "s3";
    cfg.temp_dir = temp_dir_.string();
    cfg.s3.endpoint = s3.endpoint;
    cfg.s3.region = s3.region;
    cfg.s3.bucket = s3.bucket;
    cfg.s3.access_key_id = s3.access_key;
    cfg.s3.secret_access_key = s3.secret_key;
    cfg.s3.use_ssl = false;
    cfg.s3.path_style = true;
    auto provider = storage::NewS3Provider(cfg);
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    provider_ = *provider;
    storage_ = storage::NewService(provider_, cfg);
  }

  void TearDown() override {
    for (const std::string& key : keys_)
      (void)provider_->Delete(ctx_, key);
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }

  // Uploads `content` under a key of this test and returns the key.
  std::string Upload(const std::string& name, const std::string& content) {
    keys_.push_back("import-test/" + prefix_ + "/" + name);
    auto offset = std::make_shared<size_t>(0);
    storage::ByteSource body = [&content, offset](std::span<char> buffer) -> Result<size_t> {
      const size_t n = std::min(buffer.size(), content.size() - *offset);
      std::copy_n(content.data() + *offset, n, buffer.data());
      *offset += n;
      return n;
    };
    Status up = provider_->Upload(ctx_, keys_.back(), body, "text/csv");
    EXPECT_TRUE(up.ok()) << up.error().message();
    return keys_.back();
  }

  // Runs a statement that must succeed; returns the first column of each row ("<null>" for
  // NULL).
  std::vector<std::string> Sql(const std::string& sql, std::vector<database::Arg> args = {}) {
    return testing::FirstColumn(*db_, ctx_, sql, std::move(args));
  }
  std::string SqlValue(const std::string& sql, std::vector<database::Arg> args = {}) {
    std::vector<std::string> v = Sql(sql, std::move(args));
    return v.empty() ? "<none>" : v[0];
  }

  // The files the handlers left in the temporary directory (there must be none).
  std::vector<std::string> LeftoverTempFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir_)) {
      files.push_back(entry.path().filename().string());
    }
    return files;
  }

  std::string NextTaskNo() { return "IMP-" + prefix_ + "-" + std::to_string(++jobs_); }

  // A job's status and counts: "status total success skip fail".
  template <class Job>
  static std::string Counts(const Job& job) {
    return std::to_string(job.status) + " " + std::to_string(job.total_count) + " " +
           std::to_string(job.success_count) + " " + std::to_string(job.skip_count) + " " +
           std::to_string(job.fail_count);
  }

  // How many batches of job `id` of `job_table` are stored.
  int StoredBatches(std::string_view job_table, uint64_t id) {
    return std::stoi(SqlValue(
        "SELECT count(*) FROM tb_import_run_batch WHERE job_table = $1 AND job_id = $2 AND "
        "part = 1",
        {database::Arg::Text(job_table), database::Arg::Int(static_cast<int64_t>(id))}));
  }
  // Waits, on a thread of its own, until `n` batches of the job are stored, then runs
  // `interrupt`. True when it did; false when the job finished first (finishing removes the
  // batch rows, so the count would never get there) or a minute passed.
  std::future<bool> InterruptAfter(std::string_view job_table, uint64_t id, int n,
                                   std::function<void()> interrupt) {
    return std::async(
        std::launch::async, [this, job_table, id, n, interrupt = std::move(interrupt)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          const std::string finished = "SELECT count(*) FROM " + std::string(job_table) +
                                       " WHERE id = $1 AND status IN (3, 4)";
          while (StoredBatches(job_table, id) < n) {
            if (SqlValue(finished, {database::Arg::Int(static_cast<int64_t>(id))}) != "0" ||
                std::chrono::steady_clock::now() > deadline) {
              return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          interrupt();
          return true;
        });
  }

  std::string prefix_;
  Context ctx_ = Context::Background();
  LogCapture log_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<storage::S3Provider> provider_;
  std::shared_ptr<storage::Service> storage_;
  std::filesystem::path temp_dir_;

 private:
  std::vector<std::string> keys_;
  int jobs_ = 0;
};

}  // namespace tarven::testing
