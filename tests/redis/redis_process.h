// A private redis-server for tests that need a server of their own: one with a password, or one
// they may stop, restart or flush without disturbing the shared test server. It runs in the
// foreground as a child of the test process, on a free loopback port, with append-only
// persistence in a temporary directory that is removed with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarven::testing {

class RedisProcess {
 public:
  // Starts the server with extra "--name value" arguments; null when it did not come up.
  static std::unique_ptr<RedisProcess> Start(std::vector<std::string> extra_args = {});
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

  // Stops the server gracefully (SIGTERM: the append-only file is flushed) and waits for it.
  void Stop();
  // Starts it again on the same port and data directory; false when it did not come up.
  bool Restart();
  // SIGSTOP: the server hangs with every connection open. Thaw sends SIGCONT.
  void Freeze();
  void Thaw();

 private:
  RedisProcess(std::string dir, int port, std::vector<std::string> extra_args)
      : dir_(std::move(dir)), port_(port), extra_args_(std::move(extra_args)) {}
  bool Launch();

  std::string dir_;
  int port_;
  std::vector<std::string> extra_args_;
  int pid_ = -1;
};

}  // namespace tarven::testing
