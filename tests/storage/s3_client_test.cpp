// Retries, cancellation and the failure paths of the provider that need no real server, against
// a scripted loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/context.h"
#include "storage/fake_http_server.h"
#include "storage/s3_provider.h"

namespace tarven::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;

// An S3 error document under status 503, the answer the retry tests use as a transient failure.
const std::string kServiceUnavailable =
    FakeHttpServer::Answer(503, "Service Unavailable",
                           "<Error><Code>ServiceUnavailable</Code><Message>Please reduce your "
                           "request rate.</Message></Error>");

config::StorageConfig ConfigFor(const std::string& endpoint, const std::string& temp_dir) {
  config::StorageConfig c;
  c.provider = "s3";
  c.s3 = {endpoint, "", "bkt", "AKID", "SECRET", false, true};
  c.temp_dir = temp_dir;
  return c;
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory,
    // which the TempDirEmpty() checks rely on.
    temp_dir_ = fs::temp_directory_path() / ("tarven-s3-client-test-" + std::to_string(::getpid()));
    fs::create_directories(temp_dir_);
  }
  void TearDown() override { fs::remove_all(temp_dir_); }

  // The change callback edits the settings before the provider is built from them; by default it
  // leaves them as they are.
  std::shared_ptr<S3Provider> ProviderFor(
      const FakeHttpServer& server,
      const std::function<void(config::StorageConfig&)>& change = [](config::StorageConfig&) {}) {
    config::StorageConfig config = ConfigFor(server.endpoint(), temp_dir_.string());
    change(config);
    auto provider = NewS3Provider(config);
    EXPECT_TRUE(provider);
    return *provider;
  }
  bool TempDirEmpty() const { return fs::is_empty(temp_dir_); }

  fs::path temp_dir_;
  Context ctx_ = Context::Background();
};

TEST_F(ScriptedServerTest, TransientFailuresAreRetriedUntilSuccess) {
  FakeHttpServer server([](int i) {
    // Requests 0 and 1 get the 503 and request 2 gets the body, which makes the three requests
    // counted below. That got is exactly "hello" also shows that the bodies of the failed answers
    // never reach the sink.
    return i < 2 ? kServiceUnavailable : FakeHttpServer::Answer(200, "OK", "hello");
  });
  std::string got;
  Status s = ProviderFor(server)->Download(ctx_, "k", [&](std::string_view chunk) {
    got += chunk;
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(ScriptedServerTest, RetriesStopAfterThree) {
  FakeHttpServer server([](int) { return kServiceUnavailable; });
  // Exists sends a HEAD request, whose answer has no body for the client to read, so the expected
  // text carries a code but not the message from the XML.
  auto exists = ProviderFor(server)->Exists(ctx_, "k");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "检查文件存在性失败: ServiceUnavailable (status code: 503)");  // HEAD: no body
  // One first attempt plus three retries.
  EXPECT_EQ(server.requests(), 4);
}

TEST_F(ScriptedServerTest, ClientErrorsAreNotRetried) {
  // A 403 would be the same on a second try, so one request is expected. The escaped ampersand in
  // the XML must come out decoded in the error message.
  FakeHttpServer server([](int) {
    return FakeHttpServer::Answer(
        403, "Forbidden",
        "<Error><Code>SignatureDoesNotMatch</Code><Message>no &amp; no</Message></Error>");
  });
  Status s = ProviderFor(server)->Delete(ctx_, "k");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "删除文件失败: SignatureDoesNotMatch: no & no (status code: 403)");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(ScriptedServerTest, ABodyCutOffAfterItBeganIsNotRetried) {
  FakeHttpServer server([](int) {
    // Announces 100 bytes, sends 5 and closes. Those 5 have already been passed on, so a retry
    // from the start would write the beginning of the object twice.
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nshort");
  });
  auto file = ProviderFor(server)->DownloadToTemp(ctx_, "k.csv");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("写入文件内容失败: GET \"http://", 0), 0u)
      << file.error().message();
  EXPECT_EQ(server.requests(), 1);
  // The partly written file must be gone after the failure.
  EXPECT_TRUE(TempDirEmpty());
}

// What the server announces is refused before the body comes (the body here never would); what
// it sends beyond what was announced, or without announcing, is counted.
TEST_F(ScriptedServerTest, ObjectsOverTheSizeLimitAreRefused) {
  const std::string headers = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // The first answer announces 1025 bytes, one over the limit, and then stalls. The second has no
  // Content-Length, so its 4096 bytes can be found too many only by counting them as they arrive.
  const std::string answers[] = {
      headers + "Content-Length: 1025\r\n\r\n" + FakeHttpServer::kStall,
      headers + "\r\n" + std::string(4096, 'x'),
  };
  for (const std::string& answer : answers) {
    // The script refers to answer without copying it; the server is destroyed at the end of each
    // pass, while answer is still alive.
    FakeHttpServer server([&](int) { return answer; });
    auto provider = ProviderFor(server, [](config::StorageConfig& c) {
      c.max_download_size = 1024;
      c.s3.low_speed_time = {};  // the stall must not be what ends the download
    });
    const auto started = Context::Clock::now();
    auto file = provider->DownloadToTemp(ctx_.WithTimeout(10s), "k.csv");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().IsExactly(ErrFileTooLarge));
    EXPECT_EQ(file.error().message(), "文件过大: 超过 1024 字节的上限");
    // Well under the 10s timeout, so it was the size check and not the deadline that ended the
    // download.
    EXPECT_LT(Context::Clock::now() - started, 5s);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(TempDirEmpty());
  }
  // The limit is inclusive: an object of exactly 1024 bytes is accepted.
  FakeHttpServer at_limit(
      [](int) { return FakeHttpServer::Answer(200, "OK", std::string(1024, 'x')); });
  auto file = ProviderFor(at_limit, [](config::StorageConfig& c) {
                c.max_download_size = 1024;
              })->DownloadToTemp(ctx_, "k.csv");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(fs::file_size(file->path), 1024u);
  file->cleanup();
}

// A body that stops coming fails after the low-speed time, long before the task's deadline, and
// is not tried again.
TEST_F(ScriptedServerTest, StalledBodyFailsTheDownload) {
  const std::string headers =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n";
  // The prefix tells how far the download got. With no body byte received it is a failed download;
  // after 2000 bytes it is a failure while writing the content.
  const std::pair<std::string, std::string> cases[] = {
      {headers + FakeHttpServer::kStall, "下载文件失败: GET \""},
      {headers + std::string(2000, 'x') + FakeHttpServer::kStall, "写入文件内容失败: GET \""},
  };
  for (const auto& [answer, prefix] : cases) {
    FakeHttpServer server([&](int) { return answer; });
    auto provider = ProviderFor(server, [](config::StorageConfig& c) {
      // Less than 1024 bytes per second on average over 1s counts as stalled. A short window keeps
      // the test quick.
      c.s3.low_speed_limit = 1024;
      c.s3.low_speed_time = 1s;
    });
    const auto started = Context::Clock::now();
    auto file = provider->DownloadToTemp(ctx_.WithTimeout(30s), "k.csv");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Is(kTransferTooSlow)) << file.error().message();
    EXPECT_EQ(file.error().message().rfind(prefix, 0), 0u) << file.error().message();
    EXPECT_NE(file.error().message().find(": 传输过慢: 1s 内平均低于 1024 字节/秒"),
              std::string::npos)
        << file.error().message();
    // Lies between the 1s window and the 30s deadline, so a pass means that the low-speed rule
    // ended the transfer.
    EXPECT_LT(Context::Clock::now() - started, 10s);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(TempDirEmpty());
  }
}

TEST_F(ScriptedServerTest, SinkFailureEndsTheDownload) {
  FakeHttpServer server([](int) { return FakeHttpServer::Answer(200, "OK", "hello"); });
  Status s = ProviderFor(server)->Download(
      ctx_, "k", [](std::string_view) { return Status(Error("disk full")); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "写入文件内容失败: disk full");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(ScriptedServerTest, EndOfContextAbortsAWaitingRequest) {
  // The script returns only the stall marker, so the server writes nothing at all and the client
  // is left waiting for a status line.
  FakeHttpServer server([](int) { return std::string(FakeHttpServer::kStall); });
  auto provider = ProviderFor(server);

  auto deadline_ctx = ctx_.WithTimeout(300ms);
  auto started = Context::Clock::now();
  auto file = provider->DownloadToTemp(deadline_ctx, "k.csv");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(kContextDeadlineExceeded)) << file.error().message();
  EXPECT_EQ(file.error().message().rfind("下载文件失败: GET \"http://", 0), 0u);
  EXPECT_LT(Context::Clock::now() - started, 3s);
  EXPECT_TRUE(TempDirEmpty());

  auto [cancel_ctx, cancel] = ctx_.WithCancel();
  // Cancels from another thread after 200ms, when Exists is expected to be waiting for its answer.
  // The jthread joins when the test leaves its scope, before the context and the cancel function
  // declared above it are destroyed.
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  started = Context::Clock::now();
  auto exists = provider->Exists(cancel_ctx, "k");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(kContextCanceled)) << exists.error().message();
  EXPECT_LT(Context::Clock::now() - started, 3s);
}

TEST_F(ScriptedServerTest, MissingTempDirFailsBeforeAnyRequest) {
  FakeHttpServer server([](int) { return FakeHttpServer::Answer(200, "OK", "x"); });
  // This subdirectory is never created, so opening the temporary file fails. The request count of
  // 0 below shows that the file is opened before the server is contacted.
  config::StorageConfig config = ConfigFor(server.endpoint(), (temp_dir_ / "missing").string());
  auto provider = NewS3Provider(config);
  ASSERT_TRUE(provider);
  auto file = (*provider)->DownloadToTemp(ctx_, "imports/cards.csv");
  ASSERT_FALSE(file);
  EXPECT_EQ(
      file.error().message().rfind("创建临时文件失败: open " + config.temp_dir + "/download-", 0),
      0u)
      << file.error().message();
  // The extension of the key, .csv, is carried over to the temporary name.
  EXPECT_NE(file.error().message().find(".csv: No such file or directory"), std::string::npos);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ScriptedServerTest, SourceFailureEndsTheUploadBeforeAnyRequest) {
  FakeHttpServer server([](int) { return FakeHttpServer::Answer(200, "OK", ""); });
  // The source fails on its first read. Its error is wrapped in the upload message, and no request
  // goes out for data that could not be read.
  Status s = ProviderFor(server)->Upload(
      ctx_, "k", [](std::span<char>) -> Result<size_t> { return Error("read failed"); },
      "text/csv");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "上传文件失败: read failed");
  EXPECT_EQ(server.requests(), 0);
}

TEST(ConnectionFailureTest, IsRetriedWithGrowingBackoff) {
  // Nothing is expected to listen on loopback port 1, so each attempt fails at connecting and the
  // time measured is nearly all backoff.
  auto provider = NewS3Provider(ConfigFor("127.0.0.1:1", "/tmp"));
  ASSERT_TRUE(provider);
  auto started = Context::Clock::now();
  Status s = (*provider)->Delete(Context::Background(), "k");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("删除文件失败: DELETE \"http://127.0.0.1:1/bkt/k\": ", 0), 0u)
      << s.error().message();
  // Only a lower bound is checked, because a busy machine can make the waits longer.
  EXPECT_GE(Context::Clock::now() - started, 700ms);  // 100 + 200 + 400 ms between 4 attempts
}

struct ConfigCase {
  std::string name;
  config::StorageConfig config;
  std::string error;
};

TEST(NewS3ProviderTest, ChecksTheSettings) {
  // Takes complete settings, applies one change and returns the result, so each case below differs
  // from a working configuration in just the fields it names.
  auto with = [](auto change) {
    config::StorageConfig c = ConfigFor("127.0.0.1:9000", "");
    change(c);
    return c;
  };
  const ConfigCase cases[] = {
      {"no endpoint", with([](auto& c) { c.s3.endpoint.clear(); }),
       "S3 配置不完整：endpoint 和 bucket 必填"},
      {"no bucket", with([](auto& c) { c.s3.bucket.clear(); }),
       "S3 配置不完整：endpoint 和 bucket 必填"},
      {"no access key", with([](auto& c) { c.s3.access_key_id.clear(); }),
       "S3 凭证未配置：access_key_id 和 secret_access_key 必填"},
      {"no secret", with([](auto& c) { c.s3.secret_access_key.clear(); }),
       "S3 凭证未配置：access_key_id 和 secret_access_key 必填"},
      {"bad endpoint", with([](auto& c) { c.s3.endpoint = "ftp://h"; }),
       "创建 S3 session 失败: invalid endpoint \"ftp://h\": unsupported scheme"},
  };
  for (const auto& c : cases) {
    auto provider = NewS3Provider(c.config);
    ASSERT_FALSE(provider) << c.name;
    EXPECT_EQ(provider.error().message(), c.error) << c.name;
  }
  // The unchanged settings must be accepted; otherwise the failures above could have had a cause
  // they all share. The empty temp_dir they carry is replaced by the default directory.
  auto provider = NewS3Provider(with([](auto&) {}));
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->temp_dir(), "/tmp/tarven-storage");
}

}  // namespace
}  // namespace tarven::storage
