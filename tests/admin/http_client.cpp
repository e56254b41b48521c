/*
 * Speaks HTTP/1.1 over a new blocking socket for each request. Send builds the request text,
 * passes it to SendRaw, and splits what comes back into status, headers and body. SendRaw reads
 * until the server closes, which is why Send asks for "Connection: close". Socket failures are not
 * reported separately: they end as an empty string, and Send turns that into status 0.
 */
#include "admin/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tarven::testing {

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is free again from here on, so another process could take it before the caller binds
  // it.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string SendRaw(int port, const std::string& raw) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to 30 seconds, so a server that never closes cannot hang the test
  // run.
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

HttpReply Send(int port, const HttpCall& call) {
  std::string request = call.method + " " + call.path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : call.headers) {
    request += name + ": " + value + "\r\n";
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    has_host = has_host || lower == "host";
  }
  // A Host given by the caller, in any letter case, replaces the default, so a test can send a
  // foreign one.
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST without a body still announces a length of 0.
  if (!call.body.empty() || call.method == "POST") {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + call.body;

  const std::string raw = SendRaw(port, request);
  HttpReply reply;
  const size_t end = raw.find("\r\n\r\n");
  // Without a complete header block the reply keeps status 0.
  if (end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, end));
  std::string line, version;
  std::getline(head, line);
  std::istringstream(line) >> version >> reply.status;
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still at the end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

}  // namespace tarven::testing
