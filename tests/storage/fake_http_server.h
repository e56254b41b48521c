// A scripted HTTP server on loopback for failures a real S3 server cannot easily produce
// (5xx answers, cut-off bodies, an answer that never comes). Each request gets its own
// connection ("Connection: close"); the script sees the request's index and returns the raw
// answer to write, or kStall to leave the request unanswered until the server stops; an answer
// ending in kStall is written up to it and then left unfinished.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarven::storage::testing {

class FakeHttpServer {
 public:
  static constexpr const char* kStall = "<stall>";
  using Script = std::function<std::string(int index)>;

  explicit FakeHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  ~FakeHttpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

  static std::string Answer(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

 private:
  bool Readable(int fd, const std::stop_token& stop) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve(const std::stop_token& stop) {
    while (Readable(listener_, stop)) {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && Readable(conn, stop)) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer = script_(requests_++);
      const bool stall = answer.ends_with(kStall);
      if (stall) answer.resize(answer.size() - std::string_view(kStall).size());
      (void)!::write(conn, answer.data(), answer.size());
      if (stall) {
        while (Readable(conn, stop) && ::read(conn, buf, sizeof buf) > 0) {
        }
      }
      ::close(conn);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace tarven::storage::testing
