/*
 * Starts a program with fork and execve, sends its output to files, and waits for it by polling.
 * The parent keeps the pid and, once the child has been reaped, its decoded status; that status
 * also tells Wait and the destructor that the pid must not be waited for again. File helpers read
 * output back or poll until a text appears.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarven::testing {
namespace {

ExitStatus Decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::string& work_dir)
    : stdout_path_(work_dir + "/stdout.txt"), stderr_path_(work_dir + "/stderr.txt") {
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env)
    env_lines.push_back(k + "=" + v);
  std::vector<char*> cargv;
  // The pointers refer into argv and env_lines, which must stay unchanged until execve. Both
  // arrays are built before fork, since the child of a threaded process should not allocate
  // memory, and both end with a null pointer.
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env_lines)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // The test runner may have signals blocked or ignored; the child starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, so the defaults have to be restored here.
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGPIPE})
      signal(sig, SIG_DFL);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test runner; 127 is the shell's code for a command not found.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // After a reap the system may give the pid to another process, so a known status means no kill.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
}

void ChildProcess::Signal(int sig) const {
  kill(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    // WNOHANG returns 0 while the child runs. The deadline is checked afterwards, so even a zero
    // timeout looks once.
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = Decode(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChildProcess::Stdout() const {
  return ReadFile(stdout_path_);
}
std::string ChildProcess::Stderr() const {
  return ReadFile(stderr_path_);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForFileContaining(const std::string& path, const std::string& needle,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A last look, for text written during the final sleep.
  return ReadFile(path).find(needle) != std::string::npos;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TARVEN_TEST_WORK_DIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace tarven::testing
