// The translation of hiredis failures and the option defaults; no server needed.
#include "redis/connection.h"

#include <gtest/gtest.h>
#include <hiredis/read.h>

#include <cerrno>

namespace tarven::redis::detail {
namespace {

using namespace std::chrono_literals;

// The failure holds the hiredis error code, its text and errno; the limit tells what bounded the
// call. Both are inputs, because the same failure can mean different things under different
// limits.
struct FailureCase {
  const char* name;
  Failure failure;
  CallLimit limit;
  const ErrorKind* cause_kind;  // null: a plain text cause
  const char* text;
};

TEST(TranslateFailureTest, MapsEachFailureToItsKindAndText) {
  Error canceled = Error(kContextCanceled);
  // The first two rows share one EAGAIN failure: it is a Redis time-out by default, but a passed
  // deadline when the limit carries that error. The end-of-file rows differ in the same way,
  // between cancellation and a closed connection. Other failures keep the text from hiredis, and
  // an empty text gets a substitute so that the message never ends at the colon.
  const FailureCase cases[] = {
      {"read time-out from the configured limit",
       {REDIS_ERR_IO, "Resource temporarily unavailable", EAGAIN},
       {false, std::nullopt},
       &kRedisTimeout,
       "redis GET: i/o timeout"},
      {"read time-out at the caller's deadline",
       {REDIS_ERR_IO, "Resource temporarily unavailable", EAGAIN},
       {true, Error(kContextDeadlineExceeded)},
       &kContextDeadlineExceeded,
       "redis GET: context deadline exceeded"},
      {"connect time-out",
       {REDIS_ERR_IO, "Connection timed out", ETIMEDOUT},
       {false, std::nullopt},
       &kRedisTimeout,
       "redis GET: i/o timeout"},
      {"cancelled call (socket shut down)",
       {REDIS_ERR_EOF, "Server closed the connection", 0},
       {false, canceled},
       &kContextCanceled,
       "redis GET: context canceled"},
      {"server went away",
       {REDIS_ERR_EOF, "Server closed the connection", 0},
       {false, std::nullopt},
       &kRedisConnectionClosed,
       "redis GET: connection closed by server"},
      {"refused",
       {REDIS_ERR_IO, "Connection refused", ECONNREFUSED},
       {false, std::nullopt},
       nullptr,
       "redis GET: Connection refused"},
      {"protocol",
       {REDIS_ERR_PROTOCOL, "Protocol error, got \"x\"", 0},
       {false, std::nullopt},
       nullptr,
       "redis GET: Protocol error, got \"x\""},
      {"no text",
       {REDIS_ERR_OTHER, "", 0},
       {false, std::nullopt},
       nullptr,
       "redis GET: unknown hiredis error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = TranslateFailure("redis GET", c.failure, c.limit);
    EXPECT_EQ(e.message(), c.text);
    // IsExactly looks at the outer kind, which is the same for every row, while Is also finds the
    // cause checked below.
    EXPECT_TRUE(e.IsExactly(kRedisError));
    if (c.cause_kind != nullptr) {
      EXPECT_TRUE(e.Is(*c.cause_kind));
    }
    // A transport failure must not pass for an error reply from the server, since after such a
    // reply the connection is still usable.
    EXPECT_FALSE(e.Is(kReplyError));
  }
}

TEST(ParseAddressTest, AcceptsHostPortAndRefusesTheRest) {
  auto ok = ParseAddress("localhost:6380");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "localhost");
  EXPECT_EQ(ok->port, 6380);
  // These lack a port, a host or a port number, or have a port outside 1 to 65535. The last one
  // would pass as port 63 if parsing stopped quietly at the first character that is not a digit.
  for (const char* bad : {"localhost", ":6379", "host:", "host:0", "host:70000", "host:63x9"}) {
    SCOPED_TRACE(bad);
    auto r = ParseAddress(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kRedisError));
  }
}

TEST(EffectiveTimeoutsTest, ZeroMeansTheDefaults) {
  Timeouts d = EffectiveTimeouts(Options{});
  EXPECT_EQ(d.dial, 5s);
  EXPECT_EQ(d.read, 3s);
  EXPECT_EQ(d.write, 3s);

  Options o;
  o.read_timeout = 700ms;
  Timeouts w = EffectiveTimeouts(o);
  // Write is unset here, so it takes the 700 ms of read and not its 3 s default.
  EXPECT_EQ(w.write, 700ms) << "write follows read";

  o.dial_timeout = 1s;
  o.write_timeout = 2s;
  Timeouts all = EffectiveTimeouts(o);
  EXPECT_EQ(all.dial, 1s);
  EXPECT_EQ(all.read, 700ms);
  // An explicit write value wins over the one taken from read.
  EXPECT_EQ(all.write, 2s);
}

}  // namespace
}  // namespace tarven::redis::detail
