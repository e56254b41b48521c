/*
 * Writes through RotatingFileWriter with tiny byte limits and inspects the directory it leaves:
 * the live file, the timestamped backups and their gzip copies. A write that does not fit moves
 * the live file to a backup name and starts a new one, and clean-up then removes or compresses
 * backups by count, age and the compress flag. Since clean-up runs apart from the write, tests
 * that depend on its outcome wait for it before listing the directory. The last test checks the
 * clean-up decisions by themselves, without files.
 */
#include "logger/rotating_file_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/backup_cleaner.h"
#include "logger/test_files.h"
#include "logger/test_sinks.h"

namespace tarven::logger {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Passed as the writer's second argument, this is a limit in bytes and replaces max_size, so a
// rotation takes about a hundred bytes rather than megabytes.
constexpr int64_t kLimit = 100;

// Returns a marker text when the file cannot be opened, so a comparison fails with a readable
// value. Reading stops at the end or at an error and keeps what was read so far.
std::string Gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "<cannot open>";
  std::string text;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  return text;
}

// The whole name has to match, which leaves out the live app.log and names such as
// app-notatime.log.
bool IsBackupName(const std::string& name) {
  static const std::regex kBackup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");
  return std::regex_match(name, kBackup);
}

// Names arrive sorted, and the timestamps have a fixed width, so the result runs from oldest to
// newest.
std::vector<std::string> BackupNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.Names()) {
    if (IsBackupName(name)) names.push_back(name);
  }
  return names;
}

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseShanghaiZone(); }

  // Zero turns the count and age rules off. With the defaults clean-up leaves backups alone, and
  // tests can examine them without waiting.
  config::LogRotationConfig Rotation(int64_t max_backups = 0, int64_t max_age = 0,
                                     bool compress = false) const {
    return {.filename = dir_ / "app.log",
            .max_size = 100,
            .max_backups = max_backups,
            .max_age = max_age,
            .compress = compress};
  }

  TempDir dir_;
  std::string live_ = dir_ / "app.log";
};

TEST_F(RotatingFileWriterTest, FirstWriteCreatesDirectoriesAndPrivateFile) {
  const std::string filename = dir_ / "a/b/app.log";
  RotatingFileWriter writer(config::LogRotationConfig{.filename = filename}, kLimit);
  EXPECT_TRUE(dir_.Names().empty()) << "nothing is opened before the first write";
  ASSERT_TRUE(writer.Write("one\n"));
  ASSERT_TRUE(writer.Write("two\n"));
  EXPECT_EQ(ReadFile(filename), "one\ntwo\n");
  EXPECT_EQ(ModeOf(filename), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755u);
  EXPECT_TRUE(writer.Sync());
}

TEST_F(RotatingFileWriterTest, ExistingFileIsAppendedWhenTheWriteFits) {
  WriteFile(live_, std::string(90, 'o'));
  RotatingFileWriter writer(Rotation(), kLimit);
  ASSERT_TRUE(writer.Write("123456789"));  // 99 bytes: below the limit
  EXPECT_EQ(ReadFile(live_), std::string(90, 'o') + "123456789");
  EXPECT_TRUE(BackupNames(dir_).empty());
}

TEST_F(RotatingFileWriterTest, ExistingFileThatWouldReachTheLimitIsRotatedAtOpen) {
  // The limit is stricter when an existing file is opened than when an open one grows: here 90 +
  // 10 = 100 already rotates, while in the next test 60 + 40 = 100 still fits.
  WriteFile(live_, std::string(90, 'o'));
  RotatingFileWriter writer(Rotation(), kLimit);
  ASSERT_TRUE(writer.Write("1234567890"));  // exactly the limit: counts as full
  EXPECT_EQ(ReadFile(live_), "1234567890");
  const auto backups = BackupNames(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / backups[0]), std::string(90, 'o'));
}

TEST_F(RotatingFileWriterTest, WritePastTheLimitRotatesKeepingTheMode) {
  RotatingFileWriter writer(Rotation(), kLimit);
  ASSERT_TRUE(writer.Write(std::string(60, 'a')));
  ASSERT_TRUE(writer.Write(std::string(40, 'b')));  // exactly the limit still fits
  ::chmod(live_.c_str(), 0640);
  // The two clock readings enclose the rotation, so the time in the backup's name must lie between
  // them.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(writer.Write("c"));
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(ReadFile(live_), "c");
  // The new live file takes over the mode of the one it replaces, not the default 0600.
  EXPECT_EQ(ModeOf(live_), 0640u);
  const auto backups = BackupNames(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / backups[0]), std::string(60, 'a') + std::string(40, 'b'));
  // The name carries the local time of the rotation.
  const auto stamp = ParseBackupTime(backups[0].substr(4, 23));
  // The text parsed above skips the four characters of "app-" and takes 23, the length of a stamp
  // such as 2026-01-26T15-04-05.123.
  ASSERT_TRUE(stamp.has_value());
  // The name holds whole milliseconds. Without rounding down, a start time with a finer fraction
  // could appear later than the stamp.
  EXPECT_GE(*stamp, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*stamp, after);
}

TEST_F(RotatingFileWriterTest, OversizeWriteIsRefusedWithoutRotation) {
  RotatingFileWriter writer(Rotation(), kLimit);
  ASSERT_TRUE(writer.Write("kept"));
  // The length is checked against the limit first: 101 bytes would not fit even in an empty file,
  // so rotating would not help.
  Status refused = writer.Write(std::string(101, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(live_), "kept");
  EXPECT_TRUE(BackupNames(dir_).empty());
}

TEST_F(RotatingFileWriterTest, LimitComesFromMegabytes) {
  config::LogRotationConfig rotation = Rotation();
  rotation.max_size = 1;
  RotatingFileWriter writer(rotation);
  EXPECT_TRUE(writer.Write(std::string(1024 * 1024, 'x')));
  // One megabyte counts as 1024 * 1024 bytes. A write of exactly that size is accepted, and one
  // byte more is refused.
  Status refused = writer.Write(std::string(1024 * 1024 + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 1048577 exceeds maximum file size 1048576");
}

TEST_F(RotatingFileWriterTest, ConcurrentWritersLoseNoEntry) {
  // The threads write 6760 bytes together, which needs at least seven files of 1000 bytes, so
  // rotations happen while other threads are writing.
  RotatingFileWriter writer(Rotation(), 1000);
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kEntries; ++i) {
        EXPECT_TRUE(writer.Write(std::to_string(t) + ":" + std::to_string(i) + "\n"));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  writer.TEST_WaitForCleanup();

  // A multiset keeps duplicates, so an entry written twice shows up in the total and in its own
  // count.
  std::multiset<std::string> lines;
  for (const std::string& name : dir_.Names()) {
    std::istringstream text(ReadFile(dir_ / name));
    for (std::string line; std::getline(text, line);)
      lines.insert(line);
    EXPECT_LE(std::filesystem::file_size(dir_ / name), 1000u) << name;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      EXPECT_EQ(lines.count(std::to_string(t) + ":" + std::to_string(i)), 1u);
    }
  }
}

// Backups made by hand with the given times, oldest first.
class CleanupTest : public RotatingFileWriterTest {
 protected:
  // Each file holds its own name, so a test can later tell which backup a file or its gzip copy
  // came from.
  std::string Backup(const std::string& time, const std::string& suffix = "") {
    const std::string name = "app-" + time + ".log" + suffix;
    WriteFile(dir_ / name, name);
    return name;
  }

  // Fills the live file and rotates it once; waits for the clean-up that follows.
  std::string RotateOnce(RotatingFileWriter& writer) {
    EXPECT_TRUE(writer.Write(std::string(kLimit, 'x')));
    EXPECT_TRUE(writer.Write("y"));
    writer.TEST_WaitForCleanup();
    for (const std::string& name : BackupNames(dir_)) {
      // Finds the rotated file by its content, as backups made by hand start with "app-". A
      // compressed one would not be recognised.
      if (name.starts_with("app-20") && ReadFile(dir_ / name).starts_with("xxx")) return name;
    }
    return "";
  }
};

TEST_F(CleanupTest, MaxBackupsKeepsTheNewestCountingCompressedCopiesOnce) {
  // With a limit of 3 the survivors are the rotated file, January 4 and the January 3 pair, which
  // counts once. January 1 and 2 go. The machine's clock must be past these dates for the rotated
  // file to be the newest.
  const std::string oldest = Backup("2026-01-01T00-00-00.000");
  const std::string old = Backup("2026-01-02T00-00-00.000", ".gz");
  const std::string pair_plain = Backup("2026-01-03T00-00-00.000");
  const std::string pair_gz = Backup("2026-01-03T00-00-00.000", ".gz");
  const std::string newer = Backup("2026-01-04T00-00-00.000");
  // Neither name parses as a backup of app.log, so these files are not counted and not deleted.
  WriteFile(dir_ / "app-notatime.log", "other");
  WriteFile(dir_ / "other-2026-01-01T00-00-00.000.log", "other");

  RotatingFileWriter writer(Rotation(/*max_backups=*/3), kLimit);
  const std::string rotated = RotateOnce(writer);
  ASSERT_FALSE(rotated.empty());

  EXPECT_EQ(dir_.Names(),
            (std::set<std::string>{"app.log", rotated, newer, pair_plain, pair_gz,
                                   "app-notatime.log", "other-2026-01-01T00-00-00.000.log"}));
}

TEST_F(CleanupTest, MaxAgeDeletesBackupsOlderThanTheDays) {
  const std::string ancient = Backup("2020-05-01T10-00-00.000", ".gz");
  // Six days is well within the seven allowed, so the time the test itself takes cannot tip the
  // result.
  const auto recent_time = std::chrono::system_clock::now() - std::chrono::hours(24 * 6);
  const std::string recent = Backup(BackupTimeText(recent_time));

  RotatingFileWriter writer(Rotation(0, /*max_age=*/7), kLimit);
  const std::string rotated = RotateOnce(writer);
  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"app.log", rotated, recent}));
}

TEST_F(CleanupTest, CompressReplacesBackupsWithGzipCopiesOfTheSameMode) {
  const std::string earlier = Backup("2026-01-04T00-00-00.000");
  ::chmod((dir_ / earlier).c_str(), 0640);
  const std::string done = Backup("2026-01-05T00-00-00.000", ".gz");

  RotatingFileWriter writer(Rotation(0, 0, /*compress=*/true), kLimit);
  // RotateOnce is not used here because it looks for the plain rotated file, which compression has
  // replaced by then.
  ASSERT_TRUE(writer.Write(std::string(kLimit, 'x')));
  ASSERT_TRUE(writer.Write("y"));
  writer.TEST_WaitForCleanup();

  const auto backups = BackupNames(dir_);
  // Three names mean that each plain backup was replaced by its gzip copy and not kept beside it.
  ASSERT_EQ(backups.size(), 3u);
  for (const std::string& name : backups)
    EXPECT_TRUE(name.ends_with(".gz")) << name;
  EXPECT_EQ(Gunzip(dir_ / (earlier + ".gz")), earlier);
  EXPECT_EQ(ModeOf(dir_ / (earlier + ".gz")), 0640u);
  EXPECT_EQ(ReadFile(dir_ / done), done) << "already compressed backups are left alone";
  const std::string rotated = backups.back();  // names sort by time; the rotation is newest
  EXPECT_EQ(Gunzip(dir_ / rotated), std::string(kLimit, 'x'));
  EXPECT_EQ(ModeOf(dir_ / rotated), 0600u);
}

TEST_F(CleanupTest, CleanupRunsAfterTheFirstOpenWithoutRotation) {
  Backup("2026-01-01T00-00-00.000");
  const std::string kept = Backup("2026-01-02T00-00-00.000");
  RotatingFileWriter writer(Rotation(/*max_backups=*/1), kLimit);
  // One byte causes no rotation, so the clean-up seen here comes from opening the file. The live
  // file does not count towards max_backups.
  ASSERT_TRUE(writer.Write("a"));
  writer.TEST_WaitForCleanup();
  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"app.log", kept}));
}

TEST(PlanCleanupTest, RulesApplyInOrderOnNewestFirstBackups) {
  const auto now = testing::FixedTime();
  auto backup = [&](const std::string& name, int days_old) {
    return Backup{name, now - std::chrono::hours(24) * days_old, name.ends_with(".gz")};
  };
  // The list runs from newest to oldest. b.log and b.log.gz share one time and stand for a single
  // backup.
  const std::vector<Backup> backups = {backup("a.log", 1), backup("b.log", 2),
                                       backup("b.log.gz", 2), backup("c.log", 9),
                                       backup("d.log.gz", 10)};
  struct Case {
    int64_t max_backups, max_age;
    bool compress;
    std::vector<std::string> remove, compressed;
  };
  // With {3, 7, true} the count rule keeps a, b and c and drops d; the age rule then drops c at
  // nine days, and the plain files left are compressed. b.log is listed for compression even
  // though b.log.gz exists, while d.log.gz never is.
  const Case cases[] = {
      {0, 0, false, {}, {}},
      {0, 0, true, {}, {"a.log", "b.log", "c.log"}},
      {2, 0, false, {"c.log", "d.log.gz"}, {}},
      {0, 7, true, {"c.log", "d.log.gz"}, {"a.log", "b.log"}},
      {3, 7, true, {"d.log.gz", "c.log"}, {"a.log", "b.log"}},
      {1, 0, true, {"b.log", "b.log.gz", "c.log", "d.log.gz"}, {"a.log"}},
  };
  for (const Case& c : cases) {
    BackupRules rules;
    rules.max_backups = c.max_backups;
    rules.max_age_days = c.max_age;
    rules.compress = c.compress;
    const CleanupPlan plan = PlanCleanup(backups, rules, now);
    // Removals are compared sorted, so their order does not matter. The files to compress must
    // come in the order of the input, newest first.
    std::vector<std::string> remove = plan.remove;
    std::vector<std::string> expected_remove = c.remove;
    std::sort(remove.begin(), remove.end());
    std::sort(expected_remove.begin(), expected_remove.end());
    EXPECT_EQ(remove, expected_remove) << c.max_backups << "/" << c.max_age;
    EXPECT_EQ(plan.compress, c.compressed) << c.max_backups << "/" << c.max_age;
  }
}

}  // namespace
}  // namespace tarven::logger
