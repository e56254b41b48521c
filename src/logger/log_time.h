// The text forms of times in log lines and backup file names, all in the process's local zone.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarven::logger {

using Clock = std::chrono::system_clock;

// 2026-01-26T15:04:05.123+0800 for a broken-down local time (its tm_gmtoff gives the offset) and
// a millisecond; "Z" in place of the offset when the offset is zero.
void AppendIsoTime(std::string& out, const std::tm& local, int millisecond);

// The entry time of a log line: AppendIsoTime of `t` in local time. The text of the current
// second is cached per thread, so the zone must not change while the process runs.
void AppendLogTime(std::string& out, Clock::time_point t);

// 2026-01-26 15:04:05.123456789 +0800 CST: the time shown in write-error reports.
std::string DefaultTimeText(Clock::time_point t);

// 2026-01-26T15-04-05.123: the time part of a backup file name.
std::string BackupTimeText(Clock::time_point t);

// Reads the time part of a backup file name back, or nothing when `text` is not exactly of that
// form with valid calendar values.
std::optional<Clock::time_point> ParseBackupTime(std::string_view text);

}  // namespace tarven::logger
