// The cost of a log entry written through the rotating file writer against a bare write(2) of
// the same bytes, and the cost of an entry below the level (which must not allocate).
//
//   logger_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "logger/core.h"
#include "logger/rotating_file_writer.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Out of line, so that the compiler does not pair a built-in new with the free() below.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tarven::logger {
namespace {

// A scratch directory for the log files of one benchmark run.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The application logger's production shape: JSON, caller, stack traces at Error, Info level.
Logger FileLogger(const std::string& filename) {
  config::LogRotationConfig rotation{.filename = filename, .max_size = 100};
  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<RotatingFileWriter>(rotation)};
  return Logger(std::make_shared<Core>(CoreOptions{}, std::move(sinks)));
}

const Error& SampleError() {
  static const Error error = Error::Wrap("下载文件失败", Error("connection reset by peer"));
  return error;
}

void LogSample(const Logger& log) {
  log.Info("批次处理完成",
           {String("task_type", "iot_card:import"), Int("task_id", 123456),
            Duration("elapsed", std::chrono::microseconds(12345)), Err(SampleError())});
}

// Captures the encoded line of LogSample for the bare-write baseline.
class CaptureSink final : public Sink {
 public:
  Status Write(std::string_view entry) override {
    line = entry;
    return Ok();
  }
  Status Sync() override { return Ok(); }
  std::string line;
};

void BM_InfoEntryThroughRotatingFile(benchmark::State& state) {
  ScratchDir dir;
  const Logger log = FileLogger(dir.File("app.log"));
  for (auto _ : state)
    LogSample(log);
}
BENCHMARK(BM_InfoEntryThroughRotatingFile);

void BM_BareWriteOfSameLine(benchmark::State& state) {
  auto capture = std::make_shared<CaptureSink>();
  LogSample(
      Logger(std::make_shared<Core>(CoreOptions{}, std::vector<std::shared_ptr<Sink>>{capture})));
  const std::string line = capture->line;
  ScratchDir dir;
  const std::string path = dir.File("bare.log");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_BareWriteOfSameLine);

// The logger's own share: the same entry encoded and handed to a sink that keeps nothing.
void BM_InfoEntryEncodeOnly(benchmark::State& state) {
  class NullSink final : public Sink {
   public:
    Status Write(std::string_view entry) override {
      benchmark::DoNotOptimize(entry.data());
      return Ok();
    }
    Status Sync() override { return Ok(); }
  };
  const Logger log(std::make_shared<Core>(
      CoreOptions{}, std::vector<std::shared_ptr<Sink>>{std::make_shared<NullSink>()}));
  for (auto _ : state)
    LogSample(log);
}
BENCHMARK(BM_InfoEntryEncodeOnly);

void BM_EntryBelowLevel(benchmark::State& state) {
  ScratchDir dir;
  Logger log = FileLogger(dir.File("app.log"));
  const std::string sql = "SELECT id FROM tb_iot_card WHERE iccid = ANY($1)";
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(log);
    log.Debug("SQL 查询", {String("sql", sql), Int("rows", 42),
                           Duration("elapsed", std::chrono::microseconds(300))});
  }
  state.counters["allocs_per_entry"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EntryBelowLevel);

void BM_AllocationsPerWrittenEntry(benchmark::State& state) {
  ScratchDir dir;
  const Logger log = FileLogger(dir.File("app.log"));
  LogSample(log);  // opens the file and sizes the per-thread buffer
  const long before = allocations.load();
  for (auto _ : state)
    LogSample(log);
  state.counters["allocs_per_entry"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AllocationsPerWrittenEntry);

}  // namespace
}  // namespace tarven::logger

BENCHMARK_MAIN();
