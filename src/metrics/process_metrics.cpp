/*
 * Samples the running process through /proc and system limits and returns the readings as metric
 * families. ProcessFamilies drives it: ReadProcStat parses the stat line and asks BootTime for the
 * offset that makes the start time absolute, OpenFds counts descriptors, and Plain wraps a number
 * as a family. Nothing is kept between calls, so each call reads everything again. A failed read
 * or parse travels up as an error and no partial list is returned.
 */
#include "metrics/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarven::metrics {
namespace {

// Values are already in their final units, seconds and bytes, and are doubles because that is what
// a sample holds.
struct ProcStat {
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double threads = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

Result<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return Error(std::string("read ") + path + ": cannot open");
  // Reads to the end of the stream instead of asking for the size first, since files in /proc
  // commonly report a size of 0.
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<double> Number(std::string_view text, const char* source) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that cannot belong to the number, so "12 kB" gives 12;
  // text with no number at its start is an error.
  if (ec != std::errc() || end == text.data()) {
    return Error(std::string("read ") + source + ": not a number: " + std::string(text));
  }
  return value;
}

// The boot time from /proc/stat ("btime <seconds>").
Result<double> BootTime() {
  Result<std::string> stat = ReadWhole("/proc/stat");
  if (!stat.ok()) return stat.error();
  // The leading line feed ties the match to the start of a line, and the 7 added below is the
  // length of this pattern. If no line feed follows the number, the oversized length is cut to the
  // end of the text by substr.
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return Error("read /proc/stat: no btime line");
  const size_t begin = at + 7;
  return Number(std::string_view(*stat).substr(begin, stat->find('\n', begin) - begin),
                "/proc/stat");
}

// /proc/self/stat: the fields after the command name, which is in parentheses and may hold
// blanks, are separated by single blanks (proc(5) numbers them from 1).
Result<ProcStat> ReadProcStat() {
  Result<std::string> text = ReadWhole("/proc/self/stat");
  if (!text.ok()) return text.error();
  // The last parenthesis is searched for because the command name may contain some itself: in "7
  // (a) b) S 1" the first would end the name too early. Skipping two characters passes the
  // parenthesis and the blank.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return Error("read /proc/self/stat: malformed");
  std::istringstream words(text->substr(close + 2));
  std::vector<double> f;  // f[0] is field 4 (ppid): field 3, the state, is a letter
  std::string word;
  words >> word;
  // Index i holds field i + 4, so 21 values reach field 24, the last one used below. Later fields
  // are not parsed.
  while (words >> word && f.size() < 21) {
    Result<double> n = Number(word, "/proc/self/stat");
    if (!n.ok()) return n.error();
    f.push_back(*n);
  }
  if (f.size() < 21) return Error("read /proc/self/stat: too few fields");
  Result<double> boot = BootTime();
  if (!boot.ok()) return boot.error();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcStat s;
  // CPU times and the start time are in clock ticks. At 100 ticks per second, 250 user and 50
  // system ticks make 3 seconds. The start time counts from boot, hence the boot time added to it.
  s.cpu_seconds = (f[10] + f[11]) / ticks;       // utime (14), stime (15)
  s.threads = f[16];                             // num_threads (20)
  s.start_time_seconds = *boot + f[18] / ticks;  // starttime (22)
  s.virtual_bytes = f[19];                       // vsize (23)
  s.resident_bytes = f[20] * page;               // rss (24), in pages
  return s;
}

// The error_code overloads report failure through `ec` instead of throwing. It is checked again
// after the loop so that a listing cut short by an error is not returned as a count.
Result<double> OpenFds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (ec) return Error("read /proc/self/fd: " + ec.message());
  return n;
}

// The empty braces are the label names, bounds and samples. With no label names, the sample is
// written without a label block.
FamilySnapshot Plain(std::string name, std::string help, MetricType type, double value) {
  FamilySnapshot f{std::move(name), std::move(help), type, {}, {}, {}};
  f.samples.push_back(SampleSnapshot{{}, value, {}, 0, 0});
  return f;
}

}  // namespace

Result<std::vector<FamilySnapshot>> ProcessFamilies() {
  Result<ProcStat> stat = ReadProcStat();
  if (!stat.ok()) return stat.error();
  Result<double> fds = OpenFds();
  if (!fds.ok()) return fds.error();
  rlimit limit{};
  // This is the soft limit, the one in force. Unlike the readings above, a failed query does not
  // fail the whole call but is shown as 0.
  const double max_fds =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
  using T = MetricType;
  return std::vector<FamilySnapshot>{
      Plain("tarven_process_resident_memory_bytes", "Resident memory size.", T::kGauge,
            stat->resident_bytes),
      Plain("tarven_process_virtual_memory_bytes", "Virtual memory size.", T::kGauge,
            stat->virtual_bytes),
      Plain("tarven_process_open_fds", "Open file descriptors.", T::kGauge, *fds),
      Plain("tarven_process_max_fds", "Most file descriptors the process may open.", T::kGauge,
            max_fds),
      Plain("tarven_process_threads", "Threads of the process.", T::kGauge, stat->threads),
      Plain("tarven_process_cpu_seconds_total", "User and system CPU time spent.", T::kCounter,
            stat->cpu_seconds),
      Plain("tarven_process_start_time_seconds", "Start time since the Unix epoch.", T::kGauge,
            stat->start_time_seconds),
  };
}

}  // namespace tarven::metrics
