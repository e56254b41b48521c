/*
 * Talks to one Redis server through hiredis: connects, sends batches of commands, and turns
 * replies and failures into the module's own types. Dial opens the socket and logs in through
 * Handshake, which uses the same Exchange as later requests. Exchange formats the batch, writes it
 * with SendAll and then reads one reply per command, with time-outs cut to the context's deadline.
 * A failed connect, write or read goes through TranslateFailure; in Exchange it also marks the
 * connection broken.
 */
#include "redis/connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stop_token>
#include <string_view>

namespace tarven::redis::detail {
namespace {

using Clock = Context::Clock;
using std::chrono::nanoseconds;

constexpr nanoseconds kMinSocketTimeout = std::chrono::milliseconds(1);

timeval ToTimeval(nanoseconds d) {
  // A zero timeval means "no time-out" to the kernel and to hiredis, so never go below 1 ms.
  d = std::max(d, kMinSocketTimeout);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The time-out to use for one wait: the configured one, or less when the deadline is nearer.
nanoseconds CapToDeadline(const Context& ctx, nanoseconds configured, bool& deadline_was_limit) {
  auto deadline = ctx.deadline();
  if (!deadline) return configured;
  // Negative once the deadline has passed; for the receive time-out ToTimeval then raises it to 1
  // ms, so the wait still ends quickly.
  auto left = std::chrono::duration_cast<nanoseconds>(*deadline - Clock::now());
  if (left < configured) {
    deadline_was_limit = true;
    return left;
  }
  return configured;
}

// Only the command name goes into error texts, not its arguments: {"get", "k"} gives "redis GET",
// and two commands give "redis pipeline".
std::string OpName(const std::vector<std::vector<std::string>>& commands) {
  if (commands.size() != 1 || commands[0].empty()) return "redis pipeline";
  std::string name = "redis ";
  for (char c : commands[0][0])
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

// Copies the reply tree so that the hiredis object can be freed afterwards; nested arrays recurse.
// Strings are copied by length, since Redis values may hold zero bytes. Reply types without a case
// here become kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

Failure Capture(const redisContext* c) {
  // errno is read first because building the Failure allocates, which may change it.
  int saved = errno;
  return Failure{c->err, c->errstr, saved};
}

// The commands in the wire format, one after another.
bool Format(const std::vector<std::vector<std::string>>& commands, std::string& out) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& cmd : commands) {
    argv.clear();
    lens.clear();
    for (const auto& arg : cmd) {
      argv.push_back(arg.data());
      lens.push_back(arg.size());
    }
    char* formatted = nullptr;
    // The lengths go along with the pointers so that arguments with zero bytes survive. {"GET",
    // "k"} becomes *2, $3, GET, $1, k, each followed by CR LF.
    const int len =
        redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len < 0) return false;
    out.append(formatted, static_cast<size_t>(len));
    redisFreeCommand(formatted);
  }
  return true;
}

// Writes all of `data` by `until` (the send time-out counts for the whole request, not for each
// piece the kernel takes). `left` becomes true once any byte was handed to the kernel. On failure
// errno tells why (EAGAIN when time ran out).
bool SendAll(int fd, std::string_view data, Clock::time_point until, bool& left) {
  while (!data.empty()) {
    const auto remaining = std::chrono::duration_cast<nanoseconds>(until - Clock::now());
    const timeval snd = ToTimeval(remaining);
    if (remaining <= nanoseconds::zero() ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
      if (remaining <= nanoseconds::zero()) errno = EAGAIN;
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed socket into EPIPE; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left = true;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IsTimeout(const Failure& f) {
  return f.code == REDIS_ERR_IO && (f.sys_errno == EAGAIN || f.sys_errno == EWOULDBLOCK ||
                                    f.sys_errno == ETIMEDOUT || f.sys_errno == EINPROGRESS);
}

}  // namespace

Error TranslateFailure(std::string_view op, const Failure& failure, const CallLimit& limit) {
  // Cancellation is checked first, because Exchange's shutdown on cancel shows up as end of stream
  // or a write error and would otherwise be reported as a closed connection.
  if (limit.context_err && limit.context_err->Is(kContextCanceled)) {
    return Error::Wrap(kRedisError, op, *limit.context_err);
  }
  if (IsTimeout(failure)) {
    // With a 3 s read time-out and 1 s left to the deadline, the flag is set and the caller gets
    // kContextDeadlineExceeded; with 10 s left it gets kRedisTimeout.
    if (limit.deadline_was_limit) {
      return Error::Wrap(kRedisError, op, Error(kContextDeadlineExceeded));
    }
    return Error::Wrap(kRedisError, op, Error(kRedisTimeout));
  }
  if (failure.code == REDIS_ERR_EOF) {
    return Error::Wrap(kRedisError, op, Error(kRedisConnectionClosed));
  }
  std::string text = failure.text.empty() ? "unknown hiredis error" : failure.text;
  return Error::Wrap(kRedisError, op, Error(std::move(text)));
}

Result<Endpoint> ParseAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error(kRedisError,
                 "redis address must be host:port, got \"" + std::string(address) + "\"");
  }
  Endpoint ep{std::string(address.substr(0, colon)), 0};
  auto port = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), ep.port);
  // from_chars must use up the whole text: "6379" passes, "63x" stops early, an empty port is an
  // error, and 70000 fits an int but fails the range.
  if (ec != std::errc() || end != port.data() + port.size() || ep.port <= 0 || ep.port > 65535) {
    return Error(kRedisError, "redis address has no valid port: \"" + std::string(address) + "\"");
  }
  return ep;
}

Timeouts EffectiveTimeouts(const Options& options) {
  using namespace std::chrono_literals;
  Timeouts t{options.dial_timeout, options.read_timeout, options.write_timeout};
  if (t.dial <= nanoseconds::zero()) t.dial = 5s;
  if (t.read <= nanoseconds::zero()) t.read = 3s;
  // Must follow the read default: with both unset, write becomes 3 s, not zero.
  if (t.write <= nanoseconds::zero()) t.write = t.read;
  return t;
}

void Connection::Deleter::operator()(redisContext* c) const {
  redisFree(c);
}

Connection::~Connection() = default;

bool Connection::ClosedWhileIdle() const {
  pollfd pfd{ctx_->fd, POLLIN, 0};
  // A time-out of 0 makes poll return at once. Data, a hang-up and a failed poll (-1) all count as
  // closed.
  return poll(&pfd, 1, 0) != 0;
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const Endpoint& endpoint,
                                                     const Options& options,
                                                     const Timeouts& timeouts) {
  const std::string op = "redis dial " + endpoint.host + ":" + std::to_string(endpoint.port);
  if (auto err = ctx.Err()) return Error::Wrap(kRedisError, op, *err);
  CallLimit limit;
  nanoseconds budget = CapToDeadline(ctx, timeouts.dial, limit.deadline_was_limit);
  redisContext* raw =
      redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ToTimeval(budget));
  if (raw == nullptr) return Error::Wrap(kRedisError, op, Error("out of memory"));
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (raw->err != 0) {
    Failure failure = Capture(raw);
    limit.context_err = ctx.Err();
    return TranslateFailure(op, failure, limit);
  }
  if (Status s = conn->Handshake(ctx, options, timeouts); !s) return s.error();
  return conn;
}

Status Connection::Handshake(const Context& ctx, const Options& options, const Timeouts& timeouts) {
  std::vector<std::vector<std::string>> steps;
  // AUTH goes first, since a server that demands a password refuses SELECT until then.
  if (!options.password.empty()) steps.push_back({"AUTH", options.password});
  if (options.db != 0) steps.push_back({"SELECT", std::to_string(options.db)});
  for (const auto& step : steps) {
    auto replies = Exchange(ctx, {step}, timeouts.read, timeouts.write);
    if (!replies) return replies.error();
    const Reply& r = replies->front();
    // A refusal arrives as an ordinary reply, so Exchange succeeded and the error must be looked
    // for here.
    if (r.type == Reply::Type::kError) {
      return Error::Wrap(kRedisError, "redis " + step[0], Error(kReplyError, r.str));
    }
  }
  return Ok();
}

Result<std::vector<Reply>> Connection::Exchange(
    const Context& ctx, const std::vector<std::vector<std::string>>& commands,
    nanoseconds read_timeout, nanoseconds write_timeout) {
  const std::string op = OpName(commands);
  // Cleared before the first return, so that request_left() never speaks of an earlier call.
  request_left_ = false;
  if (auto err = ctx.Err()) return Error::Wrap(kRedisError, op, *err);

  CallLimit limit;
  // SO_RCVTIMEO limits each receive, not the whole batch, whereas send_until is one end point for
  // all of the request.
  timeval rcv = ToTimeval(CapToDeadline(ctx, read_timeout, limit.deadline_was_limit));
  const auto send_until =
      Clock::now() + CapToDeadline(ctx, write_timeout, limit.deadline_was_limit);
  redisContext* c = ctx_.get();
  auto fail = [&](Failure failure) -> Error {
    // Replies still on their way would be taken for answers to the next request, so the connection
    // cannot be used again.
    broken_ = true;
    limit.context_err = ctx.Err();
    return TranslateFailure(op, failure, limit);
  };
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
    return fail(Failure{REDIS_ERR_IO, "setting the socket time-out failed", errno});
  }

  std::string request;
  if (!Format(commands, request)) return fail(Failure{REDIS_ERR_OOM, "out of memory", ENOMEM});

  // Cancelling the context shuts the socket down, which ends a blocked read or write at once.
  const int fd = c->fd;
  // The destructor waits for a callback running in another thread, so shutdown cannot hit the
  // descriptor after this call has ended and its number was reused.
  std::stop_callback abort_on_cancel(ctx.stop_token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
  if (!SendAll(fd, request, send_until, request_left_)) {
    const int sys_errno = errno;
    return fail(Failure{REDIS_ERR_IO, std::strerror(sys_errno), sys_errno});
  }

  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The request bypassed the hiredis output buffer, so this only reads. A failure here also
    // discards the replies already collected.
    if (redisGetReply(c, &raw) != REDIS_OK) return fail(Capture(c));
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    replies.push_back(Convert(reply.get()));
  }
  // A cancellation that raced with the last reply may already have shut the socket down.
  if (ctx.stop_token().stop_requested()) broken_ = true;
  return replies;
}

}  // namespace tarven::redis::detail
