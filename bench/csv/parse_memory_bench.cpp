// Peak memory of the two file parsers on the file shapes that once cost the most: many rows, one
// huge line, and every row rejected. Each run reports the growth of the process's peak resident
// set (VmHWM, reset before the parse) beside the file's size and the limit 4 × size + 50 MiB.
// The card parser hands its cards to a sink, as the card import does. The device parser is
// measured both ways: streaming its rows to a sink (the parser's own part) and keeping them all
// as deviceRow objects (what the device import holds today).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "csv/byte_source.h"
#include "csv/card_csv.h"
#include "task/device_csv.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A temporary file written line by line from `next_line` until it reaches `size` bytes.
class GeneratedFile {
 public:
  GeneratedFile(const std::string& header, size_t size,
                const std::function<void(std::string&, int64_t)>& next_line) {
    char path[] = "/tmp/parse_memory_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    path_ = path;
    std::string chunk = header;
    for (int64_t i = 0; size_ + chunk.size() < size; ++i) {
      next_line(chunk, i);
      if (chunk.size() >= (1 << 20)) Flush(fd, chunk);
    }
    Flush(fd, chunk);
    close(fd);
  }
  ~GeneratedFile() { unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  void Flush(int fd, std::string& chunk) {
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    size_ += chunk.size();
    chunk.clear();
  }

  std::string path_;
  size_t size_ = 0;
};

// A field of /proc/self/status in kB.
double StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Runs `parse` on the file once per iteration and reports the peak growth of the last run.
void MeasurePeak(benchmark::State& state, const GeneratedFile& file,
                 const std::function<bool(tarven::csv::ByteSource&)>& parse) {
  double growth_kib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    const double before = StatusKiB("VmRSS");
    const int fd = open(file.path().c_str(), O_RDONLY);
    tarven::csv::FdSource source(fd);
    const bool ok = parse(source);
    close(fd);
    growth_kib = StatusKiB("VmHWM") - before;
    if (!ok) state.SkipWithError("unexpected parse result");
  }
  const double file_mib = static_cast<double>(file.size()) / kMiB;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_growth_MiB"] = growth_kib / 1024.0;
  state.counters["limit_MiB"] = 4 * file_mib + 50;
}

bool ParseCards(tarven::csv::ByteSource& source) {
  int64_t cards = 0;
  auto result = tarven::csv::ParseCardCSV(source, [&](const tarven::csv::CardRow&) { ++cards; });
  return result.ok() && result->TotalCount == cards + static_cast<int64_t>(result->Rejected.size());
}

bool StreamDevices(tarven::csv::ByteSource& source) {
  size_t rows = 0;
  auto result = tarven::task::parseDeviceCSV(source, [&](tarven::task::deviceRow&&) { ++rows; });
  return result.ok() && static_cast<size_t>(result->totalCount) == rows + result->rejected.size();
}

bool ParseDevices(tarven::csv::ByteSource& source) {
  auto result = tarven::task::parseDeviceCSV(source);
  return result.ok() &&
         static_cast<size_t>(result->totalCount) == result->rows.size() + result->rejected.size();
}

void BM_PeakMemoryCardManyRows(benchmark::State& state) {
  static const GeneratedFile file("ICCID,MSISDN\n", 100 << 20, [](std::string& out, int64_t i) {
    char line[64];
    out.append(line, static_cast<size_t>(
                         std::snprintf(line, sizeof line, "898603%014lld,1440%09lld\n",
                                       static_cast<long long>(i), static_cast<long long>(i))));
  });
  MeasurePeak(state, file, ParseCards);
}

void BM_PeakMemoryCardOneHugeLine(benchmark::State& state) {
  static const GeneratedFile file("", 100 << 20,
                                  [](std::string& out, int64_t) { out.append(4096, '8'); });
  MeasurePeak(state, file, ParseCards);
}

// Two million rows without an MSISDN, about 42 MB.
void BM_PeakMemoryCardAllRejected(benchmark::State& state) {
  static const GeneratedFile file("", 2'000'000 * 21, [](std::string& out, int64_t i) {
    char line[32];
    out.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "898603%014lld\n",
                                                       static_cast<long long>(i))));
  });
  MeasurePeak(state, file, ParseCards);
}

const GeneratedFile& DeviceFileOfManyRows() {
  static const GeneratedFile file(
      "device_no,device_name,device_model,max_sim_slots,iccid_1,iccid_2\n", 100 << 20,
      [](std::string& out, int64_t i) {
        char line[160];
        const auto n = static_cast<long long>(i);
        out.append(line, static_cast<size_t>(std::snprintf(
                             line, sizeof line,
                             "DEV-%010lld,Gateway %lld,GW-200,2,898603%014lld,898604%014lld\n", n,
                             n, n, n)));
      });
  return file;
}

void BM_PeakMemoryDeviceManyRows(benchmark::State& state) {
  MeasurePeak(state, DeviceFileOfManyRows(), StreamDevices);
}

void BM_PeakMemoryDeviceManyRowsKept(benchmark::State& state) {
  MeasurePeak(state, DeviceFileOfManyRows(), ParseDevices);
}

void BM_PeakMemoryDeviceOneHugeLine(benchmark::State& state) {
  static const GeneratedFile file("device_no,device_name\nDEV-1,", 100 << 20,
                                  [](std::string& out, int64_t) { out.append(4096, 'n'); });
  MeasurePeak(state, file, StreamDevices);
}

// Two million rows without a device number, about 42 MB.
void BM_PeakMemoryDeviceAllRejected(benchmark::State& state) {
  static const GeneratedFile file(
      "device_no,device_name\n", 2'000'000 * 21, [](std::string& out, int64_t i) {
        char line[32];
        out.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, ",Gateway %010lld\n",
                                                           static_cast<long long>(i))));
      });
  MeasurePeak(state, file, ParseDevices);
}

BENCHMARK(BM_PeakMemoryCardManyRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryCardOneHugeLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryCardAllRejected)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryDeviceManyRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryDeviceManyRowsKept)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryDeviceOneHugeLine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryDeviceAllRejected)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
