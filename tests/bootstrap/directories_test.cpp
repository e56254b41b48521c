/*
 * Exercises directory creation on a throwaway tree: modes, skipped entries, plain errors and the
 * fallback under TMPDIR. The fixture builds and removes the tree, and ScopedEnv puts the
 * environment back after a test. Cases that need a permission failure run in a forked child
 * without root's privileges; the child flattens its result to text with Describe and sends it
 * through a pipe. The parent compares that text and, in the main fallback case, also looks at the
 * file system.
 */
#include "bootstrap/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/core.h"

namespace tarven::bootstrap {
namespace {

namespace fs = std::filesystem;

// Serves as both the user and the group id when the child gives up root.
constexpr uid_t kNobody = 65534;

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals. The old value is copied, since a later setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects log entries in memory so that a test can search them; the mutex covers both writing and
// reading.
class CapturingSink : public logger::Sink {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_.append(entry);
    return Ok();
  }
  Status Sync() override { return Ok(); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Debug level lets entries of every severity through, so an empty sink means nothing was logged.
// Without caller and stack trace, the output stays free of source positions and extra lines.
logger::Logger CapturingLogger(const std::shared_ptr<CapturingSink>& sink) {
  logger::CoreOptions options;
  options.level = logger::Level::kDebug;
  options.add_caller = false;
  options.add_stack_trace = false;
  return logger::Logger(
      std::make_shared<logger::Core>(options, std::vector<std::shared_ptr<logger::Sink>>{sink}));
}

// Only the part of the entry from the message on, in this field order; callers look for it with
// find, so what precedes it does not matter. The paths are inserted without JSON escaping, which
// suits the plain paths used here.
std::string WarnLine(const std::string& original, const std::string& fallback) {
  return "\"msg\":\"目录权限不足，使用降级路径\",\"original\":\"" + original +
         "\",\"fallback\":\"" + fallback + "\"";
}

config::Config ConfigWith(const std::string& temp_dir, const std::string& app_log,
                          const std::string& access_log) {
  config::Config c;
  c.storage.temp_dir = temp_dir;
  c.logging.app_log.filename = app_log;
  c.logging.access_log.filename = access_log;
  return c;
}

// A throwaway directory tree, searchable by everyone so that an unprivileged child can use it.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarven-bootstrap-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child out.
    fs::permissions(root_, fs::perms(0755));
    // Fixes the umask whatever the test runner's is: 0777 without 022 gives the 0755 that the mode
    // test expects. TearDown restores the old one.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing.
    fs::remove_all(root_, ignored);
  }

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  // A directory the unprivileged child may read but not write.
  std::string ReadOnlyDir(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    fs::permissions(root_ / relative, fs::perms(0555));
    return Path(relative);
  }

  // A directory anyone may write.
  std::string OpenDir(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    // Set explicitly because the umask of 022 takes the write bit for group and others away from a
    // newly created directory.
    fs::permissions(root_ / relative, fs::perms(0777));
    return Path(relative);
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(DirectoriesTest, CreatesMissingParentsWithMode0755) {
  const std::string dir = Path("a/b/c");
  Result<EnsuredDirectory> made = ensureDirectory(dir, nullptr);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->path, dir);
  EXPECT_FALSE(made->fallback_used);
  // Each level is checked, as the missing parents have to get the same mode as the last directory.
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
  }

  // A directory that already exists counts as success, also when named with a trailing slash.
  Result<EnsuredDirectory> again = ensureDirectory(dir + "/", nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->fallback_used);
}

// Both log files lie in "logs", so the third entry meets a directory the second has just created.
// The empty sink shows that success logs nothing.
TEST_F(DirectoriesTest, EnsuresAllThreeEntriesWithoutFallback) {
  const auto sink = std::make_shared<CapturingSink>();
  const logger::Logger log = CapturingLogger(sink);
  Result<DirectoryResult> result = EnsureDirectories(
      ConfigWith(Path("storage"), Path("logs/app.log"), Path("logs/access.log")), &log);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->temp_dir, Path("storage"));
  EXPECT_EQ(result->app_log_dir, Path("logs"));
  EXPECT_EQ(result->access_log_dir, Path("logs"));
  EXPECT_TRUE(result->fallbacks.empty());
  EXPECT_TRUE(fs::is_directory(Path("storage")));
  EXPECT_TRUE(fs::is_directory(Path("logs")));
  EXPECT_EQ(sink->text(), "");
}

// A bare file name such as "app.log" has no directory to create and is reported as an empty path.
// "logs/../access" is reduced to "access" before anything is created, which is why "logs" must not
// exist afterwards.
TEST_F(DirectoriesTest, SkipsEmptyAndCurrentDirectories) {
  Result<DirectoryResult> result =
      EnsureDirectories(ConfigWith("", "app.log", Path("logs/../access/access.log")), nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->temp_dir, "");
  EXPECT_EQ(result->app_log_dir, "");
  EXPECT_EQ(result->access_log_dir, Path("access"));
  EXPECT_TRUE(fs::is_directory(Path("access")));
  EXPECT_FALSE(fs::exists(Path("logs")));
}

// A regular file in the middle of the path makes mkdir fail with ENOTDIR, which is no permission
// failure. The expectations also fix the order: temp_dir is done before the failing app log entry,
// the access log comes after it.
TEST_F(DirectoriesTest, OtherFailuresAreReturnedWithoutFallback) {
  std::ofstream(Path("file")) << "not a directory";
  // The fallback location is writable, so a fallback tried by mistake would succeed and be
  // noticed.
  ScopedEnv tmpdir("TMPDIR", OpenDir("tmp"));
  Result<DirectoryResult> result = EnsureDirectories(
      ConfigWith(Path("storage"), Path("file/logs/app.log"), Path("logs/access.log")), nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "创建目录 " + Path("file/logs") +
                                          " (logging.app_log.filename) 失败: mkdir " +
                                          Path("file") + ": Not a directory");
  EXPECT_TRUE(fs::is_directory(Path("storage"))) << "earlier entries stay";
  EXPECT_FALSE(fs::exists(Path("tmp/tarven"))) << "no fallback for a non-permission failure";
  EXPECT_FALSE(fs::exists(Path("logs"))) << "later entries are not attempted";
}

// Runs `work` in a child process without root's privileges and returns what it wrote, or nullopt
// when privileges could not be dropped. Root passes every permission check, so the permission
// failure can only be provoked as another user.
std::optional<std::string> RunUnprivileged(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Privileges are dropped in the child only; the test process keeps its own and can still remove
  // the tree.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "cannot drop privileges";
    // The group goes first, because after setuid the process would no longer be allowed to change
    // it. A process that is not root runs the work as it is.
    if (::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)) out = work();
    // The child then leaves through _exit, so it neither returns into the test framework nor
    // flushes stdio buffers inherited from the parent.
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  // Reads until end of file, which comes only once every write end is closed; hence the parent
  // closed its own copy before the loop.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This exact text is the child's sign that it could not switch users; the callers skip their
  // test on nullopt.
  if (out == "cannot drop privileges") return std::nullopt;
  return out;
}

// The child's memory is not visible to the parent, so result, fallbacks and log output are
// flattened into one string, with the log last. An error yields its message alone.
std::string Describe(const Result<DirectoryResult>& result, const CapturingSink& sink) {
  if (!result.ok()) return "error: " + result.error().message();
  std::string out = "temp_dir=" + result->temp_dir + "\napp_log_dir=" + result->app_log_dir +
                    "\naccess_log_dir=" + result->access_log_dir + "\n";
  for (const std::string& fallback : result->fallbacks)
    out += "fallback=" + fallback + "\n";
  return out + sink.text();
}

TEST_F(DirectoriesTest, PermissionFailureFallsBackUnderTmpdir) {
  const std::string denied = ReadOnlyDir("app");
  const std::string tmp = OpenDir("tmp");
  ScopedEnv tmpdir("TMPDIR", tmp + "//");  // cleaned: no doubled separator in the fallback
  const config::Config config =
      ConfigWith(denied + "/storage", denied + "/logs/app.log", denied + "/logs/access.log");

  // The sink is created inside the child, since entries written there would never reach a sink of
  // the parent. The configuration and TMPDIR are inherited through fork.
  std::optional<std::string> out = RunUnprivileged([&config] {
    const auto sink = std::make_shared<CapturingSink>();
    const logger::Logger log = CapturingLogger(sink);
    return Describe(EnsureDirectories(config, &log), *sink);
  });
  if (!out) GTEST_SKIP() << "cannot switch to an unprivileged user to provoke EACCES";

  // The fallback keeps the last path component: "app/storage" becomes "tarven/storage" under
  // TMPDIR. Both log files share one directory, so its fallback is listed twice.
  const std::string storage_fallback = tmp + "/tarven/storage";
  const std::string logs_fallback = tmp + "/tarven/logs";
  const std::string want_head = "temp_dir=" + storage_fallback + "\napp_log_dir=" + logs_fallback +
                                "\naccess_log_dir=" + logs_fallback +
                                "\nfallback=" + storage_fallback + "\nfallback=" + logs_fallback +
                                "\nfallback=" + logs_fallback + "\n";
  // substr shortens its result when the output is too short, so an early failure shows up as a
  // mismatch here. The assertion also protects the next substr, which would throw if its start lay
  // past the end.
  ASSERT_EQ(out->substr(0, want_head.size()), want_head) << *out;
  const std::string log_lines = out->substr(want_head.size());
  EXPECT_NE(log_lines.find(WarnLine(denied + "/storage", storage_fallback)), std::string::npos)
      << log_lines;
  EXPECT_NE(log_lines.find(WarnLine(denied + "/logs", logs_fallback)), std::string::npos)
      << log_lines;
  // One line for each entry that fell back, so the shared log directory is reported twice.
  EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(), '\n'), 3) << log_lines;
  // Lower-cased so that the check accepts the level name in either case.
  std::string lower = log_lines;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("warn"), std::string::npos) << "logged at warn level: " << log_lines;
  EXPECT_TRUE(fs::is_directory(logs_fallback));
  EXPECT_FALSE(fs::exists(denied + "/logs"));
}

// Only the app log needs a directory here: temp_dir is empty and the access log is a bare file
// name. The expected text ends after the single fallback line, with no log output.
TEST_F(DirectoriesTest, NoLoggerStillFallsBack) {
  const std::string denied = ReadOnlyDir("app");
  ScopedEnv tmpdir("TMPDIR", OpenDir("tmp"));
  const config::Config config = ConfigWith("", denied + "/logs/app.log", "app.log");

  std::optional<std::string> out = RunUnprivileged([&config] {
    CapturingSink unused;
    return Describe(EnsureDirectories(config, nullptr), unused);
  });
  if (!out) GTEST_SKIP() << "cannot switch to an unprivileged user to provoke EACCES";
  EXPECT_EQ(*out, "temp_dir=\napp_log_dir=" + Path("tmp/tarven/logs") +
                      "\naccess_log_dir=\nfallback=" + Path("tmp/tarven/logs") + "\n");
}

TEST_F(DirectoriesTest, FailsWhenTheFallbackIsDeniedToo) {
  const std::string denied = ReadOnlyDir("app");
  // TMPDIR points into the same read-only directory, so the original path and the fallback both
  // fail with a permission error.
  ScopedEnv tmpdir("TMPDIR", denied);
  const config::Config config = ConfigWith(denied + "/storage", "app.log", "access.log");

  std::optional<std::string> out = RunUnprivileged([&config] {
    CapturingSink sink;
    return Describe(EnsureDirectories(config, nullptr), sink);
  });
  if (!out) GTEST_SKIP() << "cannot switch to an unprivileged user to provoke EACCES";
  // The message names both paths, while the mkdir part names "tarven", the first missing level,
  // because creation stops there and never gets to "tarven/storage".
  EXPECT_EQ(*out, "error: 创建目录 " + denied + "/storage (storage.temp_dir) 失败: 原路径 " +
                      denied + "/storage 权限不足，降级路径 " + denied +
                      "/tarven/storage 也创建失败: mkdir " + denied + "/tarven: Permission denied");
}

}  // namespace
}  // namespace tarven::bootstrap
