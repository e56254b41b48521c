/*
 * Runs one redis-server as a direct child of the test through fork and exec, and counts it as up
 * once it answers a PING. Start picks the directory and port once; Launch uses them again at each
 * Restart, which is how the data and the address survive. pid_ tells whether there is a child to
 * signal: Stop sets it back to -1, after which Stop, Freeze and Thaw do nothing.
 */
#include "redis/redis_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/context.h"
#include "redis/client.h"

namespace tarven::testing {
namespace {

// Binds to port 0 (the address is zeroed), which lets the kernel choose a free port, reads the
// choice back with getsockname and closes the socket so that the server can bind there. Returns 0
// when either call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The server answers PING (a password-protected one answers NOAUTH, which also means "up"; LOADING
// means it is still reading its append-only file).
bool Answers(int port) {
  redis::Options opts;
  opts.address = "127.0.0.1:" + std::to_string(port);
  opts.dial_timeout = opts.read_timeout = std::chrono::milliseconds(200);
  redis::Client client(opts);
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  Status s = client.Ping(ctx);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return s.ok() || s.error().message().rfind("NOAUTH", 0) == 0;
}

}  // namespace

std::unique_ptr<RedisProcess> RedisProcess::Start(std::vector<std::string> extra_args) {
  std::string tmpl = "/tmp/tq-redis-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
  // From here the object owns the directory, so a failed Launch still has the child stopped and
  // the directory removed by the destructor.
  std::unique_ptr<RedisProcess> p(new RedisProcess(tmpl, FreePort(), std::move(extra_args)));
  if (!p->Launch()) return nullptr;
  return p;
}

RedisProcess::~RedisProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RedisProcess::Launch() {
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--appendonly",
                                   "yes",
                                   "--save",
                                   "",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The pointers refer to the strings in args, which stay alive until exec replaces the process;
    // execvp needs the null at the end.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and stream flushing that the
    // child inherited from the test process.
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Up to 100 tries with 50 ms between them: at least 5 s before giving up, more when the pings
  // themselves run into their timeouts.
  for (int i = 0; i < 100; ++i) {
    if (Answers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void RedisProcess::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisProcess::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void RedisProcess::Stop() {
  if (pid_ <= 0) return;
  Thaw();  // a stopped process would hold SIGTERM until continued
  kill(pid_, SIGTERM);
  // Reaps the child and waits for its end, so that a following Launch finds the port and the
  // append-only file released.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RedisProcess::Restart() {
  Stop();
  return Launch();
}

}  // namespace tarven::testing
