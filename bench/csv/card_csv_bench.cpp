// Throughput of ParseCardCSV on a generated 100 MB card file read from disk (page cache), as
// the card import reads its downloaded temporary file; beside it the CSV reader alone on the same
// file, so the cost of building the in-memory card list shows as the difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "csv/byte_source.h"
#include "csv/card_csv.h"
#include "csv/reader.h"

namespace {

constexpr size_t kFileSize = 100 << 20;

// A card file as a spreadsheet exports it: byte-order mark, header, CR LF line ends, 20-digit
// ICCIDs and 13-digit MSISDNs. Removed when the program ends.
class CardFile {
 public:
  CardFile() {
    char path[] = "/tmp/card_csv_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    path_ = path;
    std::string data = "\xEF\xBB\xBF卡号,手机号\r\n";
    data.reserve(kFileSize + 64);
    char line[64];
    for (unsigned long long i = 0; data.size() < kFileSize; ++i) {
      const int n = std::snprintf(line, sizeof line, "898603%014llu,1440%09llu\r\n", i, i);
      data.append(line, static_cast<size_t>(n));
      ++rows_;
    }
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    close(fd);
    size_ = data.size();
  }
  ~CardFile() { unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  size_t size() const { return size_; }
  int64_t rows() const { return rows_; }

 private:
  std::string path_;
  size_t size_ = 0;
  int64_t rows_ = 0;
};

const CardFile& TheCardFile() {
  static const CardFile file;
  return file;
}

void BM_ReadCardFileRecords(benchmark::State& state) {
  const CardFile& file = TheCardFile();
  for (auto _ : state) {
    const int fd = open(file.path().c_str(), O_RDONLY);
    tarven::csv::FdSource source(fd);
    tarven::csv::Reader reader(source, {.strip_byte_order_mark = true});
    int64_t records = 0;
    for (auto record = reader.Read(); record.ok(); record = reader.Read())
      ++records;
    close(fd);
    if (records != file.rows() + 1) {
      state.SkipWithError("unexpected record count");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReadCardFileRecords)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ParseCardCSV(benchmark::State& state) {
  const CardFile& file = TheCardFile();
  for (auto _ : state) {
    const int fd = open(file.path().c_str(), O_RDONLY);
    tarven::csv::FdSource source(fd);
    auto result = tarven::csv::ParseCardCSV(source);
    close(fd);
    if (!result.ok() || result->TotalCount != file.rows()) {
      state.SkipWithError("unexpected parse result");
      return;
    }
    benchmark::DoNotOptimize(result->Cards.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(file.rows()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseCardCSV)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
