// Runs the worker binary (or any program) as a child process for end-to-end tests: a chosen
// environment, standard error captured to a file, signals, and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarven::testing {

struct ExitStatus {
  int code = -1;   // exit code when the process exited normally, else -1
  int signal = 0;  // the signal that ended it, else 0
};

class ChildProcess {
 public:
  // Starts `argv` with exactly `env` as its environment (nothing inherited), standard output
  // and standard error captured into files under `work_dir`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::string& work_dir);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `timeout` for the child to end; nullopt when it is still running.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// The whole content of a file ("" when it does not exist).
std::string ReadFile(const std::string& path);

// Polls `path` until it contains `needle` or `timeout` passes.
bool WaitForFileContaining(const std::string& path, const std::string& needle,
                           std::chrono::milliseconds timeout);

// A fresh directory under the test work directory (or /tmp), removed by the caller.
std::string MakeTempDir(const std::string& prefix);

}  // namespace tarven::testing
