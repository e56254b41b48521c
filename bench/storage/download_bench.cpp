// DownloadToTemp of a 200 MiB object from the local S3 server, beside curl fetching the same
// object to a file in the same run, and the peak memory growth of this process during each
// download. Run it through bench/storage/run.sh, which starts the server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "storage/s3_provider.h"
#include "storage/uri_encode.h"

namespace tarven::storage {
namespace {

namespace fs = std::filesystem;

constexpr size_t kObjectSize = 200u * 1024 * 1024;
constexpr const char* kKey = "bench/download-200MiB.bin";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The directory of the downloaded files, removed when the program ends.
struct WorkDirectory {
  fs::path path =
      fs::temp_directory_path() / ("tarven-storage-bench-" + std::to_string(::getpid()));
  WorkDirectory() { fs::create_directories(path); }
  ~WorkDirectory() { fs::remove_all(path); }
};

const fs::path& WorkDir() {
  static const WorkDirectory dir;
  return dir.path;
}

config::StorageConfig Config() {
  config::StorageConfig c;
  c.provider = "s3";
  c.s3 = {Env("TARVEN_TEST_S3_ENDPOINT"),
          Env("TARVEN_TEST_S3_REGION"),
          Env("TARVEN_TEST_S3_BUCKET"),
          Env("TARVEN_TEST_S3_ACCESS_KEY"),
          Env("TARVEN_TEST_S3_SECRET_KEY"),
          false,
          true};
  c.temp_dir = WorkDir().string();
  return c;
}

// A kilobyte field of "/proc/self/status" ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current RSS.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

const S3Provider& Provider() {
  static const std::shared_ptr<S3Provider> provider = [] {
    auto p = NewS3Provider(Config());
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().message().c_str());
      std::exit(1);
    }
    return *p;
  }();
  return *provider;
}

// Uploads the object once, generated on the fly.
bool EnsureObject() {
  static const bool ok = [] {
    size_t sent = 0;
    ByteSource source = [&sent](std::span<char> buffer) -> Result<size_t> {
      size_t n = std::min(buffer.size(), kObjectSize - sent);
      for (size_t i = 0; i < n; ++i)
        buffer[i] = static_cast<char>((sent + i) * 2654435761u >> 24);
      sent += n;
      return n;
    };
    Status s = Provider().Upload(Context::Background(), kKey, source, "application/octet-stream");
    if (!s) std::fprintf(stderr, "upload: %s\n", s.error().message().c_str());
    return s.ok();
  }();
  return ok;
}

void BM_DownloadToTemp(benchmark::State& state) {
  if (Env("TARVEN_TEST_S3_ENDPOINT").empty() || !EnsureObject()) {
    state.SkipWithError("no S3 server (run bench/storage/run.sh)");
    return;
  }
  long worst_growth_kib = std::numeric_limits<long>::min();
  for (auto _ : state) {
    long rss_before = StatusKiB("VmRSS");
    ResetPeak();
    auto file = Provider().DownloadToTemp(Context::Background(), kKey);
    long growth = StatusKiB("VmHWM") - rss_before;
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    worst_growth_kib = std::max(worst_growth_kib, growth);
    if (fs::file_size(file->path) != kObjectSize) state.SkipWithError("short file");
    file->cleanup();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(worst_growth_kib);
}
BENCHMARK(BM_DownloadToTemp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// curl signs with its own Signature Version 4 and writes the object to a file.
void BM_CurlToFile(benchmark::State& state) {
  if (Env("TARVEN_TEST_S3_ENDPOINT").empty() || !EnsureObject()) {
    state.SkipWithError("no S3 server (run bench/storage/run.sh)");
    return;
  }
  const fs::path out = WorkDir() / "curl.bin";
  const std::string command =
      "curl -sf --aws-sigv4 'aws:amz:" + Env("TARVEN_TEST_S3_REGION") + ":s3'" +
      " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o '" + out.string() + "' 'http://" +
      UriEncode(Env("TARVEN_TEST_S3_ACCESS_KEY")) + ":" +
      UriEncode(Env("TARVEN_TEST_S3_SECRET_KEY")) + "@" + Env("TARVEN_TEST_S3_ENDPOINT") + "/" +
      Env("TARVEN_TEST_S3_BUCKET") + "/" + kKey + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0 || fs::file_size(out) != kObjectSize) {
      state.SkipWithError("curl failed");
      return;
    }
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tarven::storage

BENCHMARK_MAIN();
