// S3Provider against the local S3 server, which checks every signature.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "storage/s3_provider.h"
#include "storage/uri_encode.h"
#include "testing/servers.h"

namespace tarven::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// Serves data piece by piece and returns 0 once it is used up: 12 bytes read through a 5-byte
// buffer give 5, 5, 2 and then 0. The string is held by reference and must outlive the source. The
// offset sits behind a shared pointer, so copies of the source continue from one common position.
ByteSource FromString(const std::string& data) {
  auto offset = std::make_shared<size_t>(0);
  return [&data, offset](std::span<char> buffer) -> Result<size_t> {
    size_t n = std::min(buffer.size(), data.size() - *offset);
    std::copy_n(data.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

std::string RandomBytes(size_t size) {
  // Seeding with the size makes the content repeatable: the same size gives the same bytes in
  // every run.
  std::mt19937_64 engine(size);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(engine());
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps an argument in single quotes for the shell. A quote inside it closes the string, adds an
// escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; returns its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class S3ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_S3();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep the keys of parallel runs and of different tests apart in
    // the bucket they share.
    prefix_ = "provider-test/" + std::to_string(::getpid()) + "/" + info->name() + "/";
    temp_dir_ = fs::temp_directory_path() /
                ("tarven-s3-provider-test-" + std::to_string(::getpid()) + "-" + info->name());
    fs::create_directories(temp_dir_);
    // Comes last because Config() reads temp_dir_.
    provider_ = Make(Config());
  }

  void TearDown() override {
    // Tests may already have deleted some of these keys. Deleting a missing object is no error,
    // and the result is ignored here anyway.
    for (const auto& key : created_)
      (void)provider_->Delete(ctx_, key);
    fs::remove_all(temp_dir_);
  }

  config::StorageConfig Config() const {
    config::StorageConfig c;
    c.provider = "s3";
    // Filled by position: endpoint, region, bucket, access key, secret, then two flags, the last
    // of which selects path-style addressing.
    c.s3 = {server_.endpoint,
            server_.region,
            server_.bucket,
            server_.access_key,
            server_.secret_key,
            false,
            true};
    c.temp_dir = temp_dir_.string();
    return c;
  }

  static std::shared_ptr<S3Provider> Make(const config::StorageConfig& config) {
    auto provider = NewS3Provider(config);
    EXPECT_TRUE(provider) << provider.error().message();
    return *provider;
  }

  // Records the key before anything is uploaded, so TearDown removes the object even if the test
  // stops halfway. Returns a copy, which stays valid when created_ grows.
  std::string Key(const std::string& name) {
    created_.push_back(prefix_ + name);
    return created_.back();
  }

  void Put(const std::string& key, const std::string& data, const std::string& type = "text/csv") {
    Status s = provider_->Upload(ctx_, key, FromString(data), type);
    // A failed ASSERT leaves only this helper; the calling test carries on and is marked as
    // failed.
    ASSERT_TRUE(s) << s.error().message();
  }

  // The provider is a parameter so that an object can be read through other settings than those it
  // was written with. The check is an EXPECT because ASSERT macros need a function returning void.
  std::string Get(const S3Provider& provider, const std::string& key) {
    std::string got;
    Status s = provider.Download(ctx_, key, [&](std::string_view chunk) {
      got += chunk;
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
    return got;
  }

  bool TempDirEmpty() const { return fs::is_empty(temp_dir_); }

  // curl signing for the test credentials (the access key's ":" must be encoded in the URL).
  std::string SignedCurl(const std::string& args, const std::string& path) const {
    // curl signs the request itself, so a test can ask the server for things without going through
    // the client being tested.
    return Shell("curl -s --aws-sigv4 " + Quote("aws:amz:" + server_.region + ":s3") +
                 " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args + " " +
                 Quote("http://" + UriEncode(server_.access_key) + ":" +
                       UriEncode(server_.secret_key) + "@" + server_.endpoint + path));
  }

  testing::S3Server server_;
  Context ctx_ = Context::Background();
  std::string prefix_;
  fs::path temp_dir_;
  std::shared_ptr<S3Provider> provider_;
  std::vector<std::string> created_;
};

TEST_F(S3ProviderTest, EveryOperationRoundTrips) {
  const std::string key = Key("imports/2026/cards.csv");
  const std::string data = "iccid,msisdn\n8986001234567890123,13800000000\n";
  Put(key, data);

  auto exists = provider_->Exists(ctx_, key);
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_TRUE(*exists);
  EXPECT_EQ(Get(*provider_, key), data);

  auto file = provider_->DownloadToTemp(ctx_, key);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(fs::path(file->path).parent_path(), temp_dir_);
  // The name is a number of up to ten digits plus the extension of the key.
  EXPECT_TRUE(std::regex_match(fs::path(file->path).filename().string(),
                               std::regex(R"(download-[0-9]{1,10}\.csv)")));
  EXPECT_EQ(ReadFile(file->path), data);
  struct stat st {};
  ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
  // Readable and writable by the owner only, since downloaded content lands in a temporary
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  file->cleanup();
  EXPECT_FALSE(fs::exists(file->path));
  // Puts a new file at the path that was just cleaned up, to show that cleanup acts only once.
  std::ofstream(file->path) << "a later file under the same name";
  file->cleanup();  // a second call must not remove what is there now
  EXPECT_TRUE(fs::exists(file->path));
  // The cleanup is used up by now, so the test removes its own file.
  fs::remove(file->path);

  ASSERT_TRUE(provider_->Delete(ctx_, key));
  exists = provider_->Exists(ctx_, key);
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(provider_->Delete(ctx_, key));  // deleting a missing object is no error
}

TEST_F(S3ProviderTest, KeysRoundTripWithTheirExtensions) {
  // The extension starts at the last dot of the last path segment. A dot in a directory name, as
  // in a.b/cards, does not count, and a name without a dot gets .tmp. The other keys hold
  // characters that must be encoded in the URL and in the signature in the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"imports/cards", ".tmp"},
      {"a.b/cards", ".tmp"},
      {"cards.", "."},
      {"dir/a b+c~d=e&f%g.txt", ".txt"},
      {"ünï/cödé 卡片.csv", ".csv"},
      {"x/(paren)!*'$@,;:.txt", ".txt"},
      {"double//slash?#[].csv", ".csv"},
  };
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    const std::string key = Key(name);
    Put(key, "content of " + name);
    auto exists = provider_->Exists(ctx_, key);
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_TRUE(*exists);
    auto file = provider_->DownloadToTemp(ctx_, key);
    ASSERT_TRUE(file) << file.error().message();
    // The inner replace escapes the dot of the extension, turning .csv into \.csv, so it matches a
    // literal dot and not just any character.
    EXPECT_TRUE(
        std::regex_match(fs::path(file->path).filename().string(),
                         std::regex(R"(download-[0-9]{1,10})" +
                                    std::regex_replace(extension, std::regex(R"(\.)"), R"(\.)"))))
        << file->path;
    EXPECT_EQ(ReadFile(file->path), "content of " + name);
    file->cleanup();
    ASSERT_TRUE(provider_->Delete(ctx_, key));
  }
  EXPECT_TRUE(TempDirEmpty());
}

// A "." or ".." segment is part of the key: the request goes to exactly that key, never to the
// key that removing dot segments would give, nor out of the bucket.
TEST_F(S3ProviderTest, KeysWithDotSegmentsAreTheirOwnObjects) {
  // Each pair holds a key with dot segments and a plain key that must stay absent. With path-style
  // URLs the key "../<bucket>/<prefix>e.csv" would collapse to <prefix>e.csv in the same bucket if
  // the client or a library normalised the path, and "../other-bucket/..." would leave the bucket.
  const std::pair<std::string, std::string> cases[] = {
      {prefix_ + "a/./b.csv", prefix_ + "a/b.csv"},
      {prefix_ + "a/../b.csv", prefix_ + "b.csv"},
      {prefix_ + "./c.csv", prefix_ + "c.csv"},
      {prefix_ + "d/..", prefix_ + "d"},
      {"../" + server_.bucket + "/" + prefix_ + "e.csv", prefix_ + "e.csv"},
      {"../other-bucket/" + prefix_ + "f.csv", prefix_ + "f.csv"},
  };
  for (const auto& [key, normalized] : cases) {
    SCOPED_TRACE(key);
    // Recorded by hand because Key() would put the prefix in front, and two of these keys have to
    // begin with "../".
    created_.push_back(key);
    Put(key, "content of " + key);
    EXPECT_EQ(Get(*provider_, key), "content of " + key);
    auto file = provider_->DownloadToTemp(ctx_, key);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(ReadFile(file->path), "content of " + key);
    file->cleanup();
    // The content read back above could also be right if upload and download both went to the
    // shortened key. Only the absence of that key shows that the path was left alone.
    auto exists = provider_->Exists(ctx_, normalized);
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_FALSE(*exists) << normalized;
  }
}

TEST_F(S3ProviderTest, ObjectsOverTheSizeLimitAreNotDownloaded) {
  const std::string key = Key("big.csv");
  Put(key, std::string(2048, 'x'));
  // The object has 2048 bytes: a limit of 2047 refuses it, a limit of exactly 2048 lets it
  // through.
  for (const auto& [limit, fits] :
       {std::pair{int64_t{2047}, false}, std::pair{int64_t{2048}, true}}) {
    config::StorageConfig config = Config();
    config.max_download_size = limit;
    auto file = Make(config)->DownloadToTemp(ctx_, key);
    if (fits) {
      ASSERT_TRUE(file) << file.error().message();
      file->cleanup();
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), "文件过大: 超过 2047 字节的上限");
    }
  }
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(S3ProviderTest, VirtualHostStyleAddressing) {
  config::StorageConfig config = Config();
  // Virtual-host style puts the bucket in front of the host name, which an IP address does not
  // allow, so the host becomes localhost and only the port of the endpoint is kept.
  config.s3.endpoint = "localhost:" + server_.endpoint.substr(server_.endpoint.rfind(':') + 1);
  config.s3.path_style = false;
  config.s3.region.clear();  // signs for us-east-1
  auto provider = Make(config);
  const std::string key = Key("virtual host/ü.csv");
  // The temporary string lives until Upload has returned, which is as long as the source needs it.
  ASSERT_TRUE(provider->Upload(ctx_, key, FromString(std::string("vhost")), ""));
  EXPECT_EQ(Get(*provider, key), "vhost");
  EXPECT_EQ(Get(*provider_, key), "vhost");  // the same bucket, seen through path style
  ASSERT_TRUE(provider->Delete(ctx_, key));
  auto exists = provider->Exists(ctx_, key);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(S3ProviderTest, LargeUploadGoesMultipart) {
  const std::string key = Key("large.bin");
  const std::string data = RandomBytes(12 * kMiB);
  Put(key, data, "application/octet-stream");

  auto url = provider_->GetDownloadURL(ctx_, key, 15min);
  ASSERT_TRUE(url);
  // Prints the headers and drops the body. It has to be a GET, because a presigned signature also
  // covers the method and a HEAD would be refused.
  std::string headers = Shell("curl -s -D - -o /dev/null " + Quote(*url));
  // The ETag of a multipart object ends in a dash and the number of parts, which reveals how the
  // upload was split.
  EXPECT_TRUE(
      std::regex_search(headers, std::regex(R"(ETag: "?[0-9a-f]{32}-3"?)", std::regex::icase)))
      << headers;  // 5 + 5 + 2 MiB
  auto file = provider_->DownloadToTemp(ctx_, key);
  ASSERT_TRUE(file) << file.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(ReadFile(file->path) == data);
  file->cleanup();
}

TEST_F(S3ProviderTest, ExactlyOnePartGoesUpInOneRequest) {
  const std::string key = Key("five.bin");
  // Exactly one full part: the uploader has to notice that nothing follows it before it chooses
  // between a single request and multipart.
  const std::string data = RandomBytes(5 * kMiB);
  Put(key, data, "application/octet-stream");
  auto url = provider_->GetDownloadURL(ctx_, key, 15min);
  ASSERT_TRUE(url);
  std::string headers = Shell("curl -s -D - -o /dev/null " + Quote(*url));
  // The line end right after the optional quote rules out a part suffix such as -1, so this was a
  // plain upload.
  EXPECT_TRUE(
      std::regex_search(headers, std::regex(R"(ETag: "?[0-9a-f]{32}"?\r)", std::regex::icase)))
      << headers;
  EXPECT_TRUE(Get(*provider_, key) == data);
}

TEST_F(S3ProviderTest, FailedMultipartUploadIsAborted) {
  auto client = std::make_shared<const S3Client>(
      *Endpoint::Parse(server_.endpoint, false, server_.bucket, true),
      Signer({server_.access_key, server_.secret_key}, server_.region));
  // Uses the uploader directly to set a small part limit. Two parts of 5 MiB hold 10 MiB, so the
  // 12 MiB of data run out of parts after the multipart upload has begun.
  Uploader uploader(client, {.part_size = 5 * kMiB, .concurrency = 5, .max_parts = 2});
  const std::string key = Key("too-many-parts.bin");
  const std::string data = RandomBytes(12 * kMiB);
  Status s = uploader.Upload(ctx_, key, FromString(data), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "upload needs more than 2 parts of 5242880 bytes");
  auto exists = provider_->Exists(ctx_, key);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // Lists the multipart uploads still open in the bucket. One that is neither completed nor
  // aborted would keep its parts stored on the server.
  std::string uploads = SignedCurl("", "/" + server_.bucket + "?uploads=");
  // Makes sure that the listing itself worked; in an error answer the key would be missing too and
  // the next check would prove nothing.
  EXPECT_NE(uploads.find("ListMultipartUploadsResult"), std::string::npos) << uploads;
  EXPECT_EQ(uploads.find("too-many-parts.bin"), std::string::npos) << uploads;
}

TEST_F(S3ProviderTest, MissingObject) {
  const std::string key = Key("imports/missing.csv");
  auto file = provider_->DownloadToTemp(ctx_, key);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "文件不存在: " + key);
  EXPECT_TRUE(TempDirEmpty());

  Status s = provider_->Download(ctx_, key, [](std::string_view) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "文件不存在: " + key);

  // For Exists a missing object is a successful answer of false, whereas both downloads report it
  // as an error.
  auto exists = provider_->Exists(ctx_, key);
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_FALSE(*exists);
}

TEST_F(S3ProviderTest, WrongSecretIsRefused) {
  const std::string key = Key("secret.csv");
  Put(key, "x");
  config::StorageConfig config = Config();
  config.s3.secret_access_key = "not-the-secret";
  auto wrong = Make(config);

  auto exists = wrong->Exists(ctx_, key);
  ASSERT_FALSE(exists);
  // The HEAD answer has no error document, so the text comes from the status alone. The GET and
  // PUT below do get one and report its code, SignatureDoesNotMatch.
  EXPECT_EQ(exists.error().message(), "检查文件存在性失败: Forbidden (status code: 403)");
  Status s = wrong->Download(ctx_, key, [](std::string_view) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("下载文件失败: SignatureDoesNotMatch: ", 0), 0u)
      << s.error().message();
  s = wrong->Upload(ctx_, key, FromString(std::string("y")), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("上传文件失败: SignatureDoesNotMatch: ", 0), 0u)
      << s.error().message();
  // The refused upload must not have replaced the content.
  EXPECT_EQ(Get(*provider_, key), "x");
}

TEST_F(S3ProviderTest, PresignedUrlsWorkWithPlainCurl) {
  const std::string key = Key("presigned/a b ü.csv");
  auto upload = provider_->GetUploadURL(ctx_, key, "text/csv", 15min);
  ASSERT_TRUE(upload) << upload.error().message();
  // The access key has to be encoded inside the credential parameter as well; %2F is the slash
  // that separates it from the rest of the credential.
  EXPECT_NE(upload->find("X-Amz-Credential=" + UriEncode(server_.access_key) + "%2F"),
            std::string::npos)
      << *upload;
  const fs::path body = temp_dir_ / "body.csv";
  std::ofstream(body) << "uploaded,by,curl\n";

  // curl -T sends a PUT and -w prints just the status code, so the output can be compared
  // directly. The same URL is used again below with the right type.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain' -T " +
                  Quote(body.string()) + " " + Quote(*upload)),
            "403");  // the content type is part of the signature
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/csv' -T " +
                  Quote(body.string()) + " " + Quote(*upload)),
            "200");
  fs::remove(body);
  EXPECT_EQ(Get(*provider_, key), "uploaded,by,curl\n");

  auto download = provider_->GetDownloadURL(ctx_, key, 1h);
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(Shell("curl -s " + Quote(*download)), "uploaded,by,curl\n");
  // The lifetime of 1h appears in the URL as 3600 seconds. Adding one second without signing again
  // must break the signature.
  EXPECT_EQ(Shell("curl -s " +
                  Quote(std::regex_replace(*download, std::regex("X-Amz-Expires=3600"),
                                           "X-Amz-Expires=3601")) +
                  " -o /dev/null -w '%{http_code}'"),
            "403");

  // Eight days is over the upper bound of seven, and the zero seconds further down are under the
  // lower bound of one.
  auto too_long = provider_->GetDownloadURL(ctx_, key, 8 * 24h);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "生成下载预签名 URL 失败: presigned URL lifetime must be between 1 second and 7 days");
  auto too_short = provider_->GetUploadURL(ctx_, key, "", 0s);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message().rfind("生成上传预签名 URL 失败: ", 0), 0u);
}

TEST_F(S3ProviderTest, ConcurrentDownloadsShareTheProvider) {
  const std::string key = Key("shared.csv");
  const std::string data = RandomBytes(256 * 1024);
  Put(key, data);
  // Each thread writes only its own element and the vector is not resized while they run, so no
  // lock is needed.
  std::vector<std::string> paths(8);
  {
    // The jthreads join at the end of this block, so the paths are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
      threads.emplace_back([&, i] {
        auto file = provider_->DownloadToTemp(ctx_, key);
        // A failed or wrong download leaves its path empty, which the check for "" below reports.
        // cleanup() is not called here, so the files stay in place and the names have to differ.
        if (file && ReadFile(file->path) == data) paths[i] = file->path;
      });
    }
  }
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), paths.size());
  EXPECT_EQ(distinct.count(""), 0u);
  for (const auto& p : paths)
    fs::remove(p);
}

}  // namespace
}  // namespace tarven::storage
