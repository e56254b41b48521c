// The shared Redis client against a real server.
#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "redis/redis_process.h"
#include "redis/script.h"
#include "testing/servers.h"

namespace tarven::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Options At(std::string address) {
  Options o;
  o.address = std::move(address);
  return o;
}

// The generator is seeded once per process and gives a new suffix on each call, so the same name
// asked for twice yields two keys, and runs that share a server do not meet. It has no lock: take
// keys before starting threads.
std::string UniqueKey(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  return "redis-test:" + name + ":" + std::to_string(rng());
}

// Runs against the shared Redis server, so a test must take its keys from Key(), which notes them
// for deletion in TearDown. Tests that restart, freeze or reconfigure a server use a process of
// their own further down.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEN_REQUIRE_REDIS(); }
  void TearDown() override {
    // DEL without a key is an error in Redis, so a test that took no key sends nothing.
    if (!keys_.empty()) {
      std::vector<std::string> del = {"DEL"};
      del.insert(del.end(), keys_.begin(), keys_.end());
      (void)cleaner_.Command(Context::Background(), del);
    }
  }
  Options Opts() const { return At(tarven::testing::RedisServer().address()); }
  // Returns a copy, so a key stays valid when a later call makes the vector reallocate.
  std::string Key(const std::string& name) { return keys_.emplace_back(UniqueKey(name)); }

  std::vector<std::string> keys_;
  Client cleaner_{At(tarven::testing::RedisServer().address())};
};

TEST_F(ClientTest, PingsAndRoundTripsBinaryValuesAndPipelines) {
  Client client(Opts());
  ASSERT_TRUE(client.Ping(Context::Background()).ok());

  const std::string key = Key("bin");
  // The explicit length of 6 keeps the bytes after the embedded zero; without it the string would
  // end after "a". The line break inside checks that values are not split at CRLF.
  const std::string value("a\0b\xff\r\n", 6);
  ASSERT_TRUE(client.Command(Context::Background(), {"SET", key, value}));
  auto got = client.Command(Context::Background(), {"GET", key});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, Reply::Type::kString);
  EXPECT_EQ(got->str, value);

  // The key holds a string, so HSET on it fails. That failure is an error reply in slot 1; the
  // pipeline itself succeeds and the GET after it still runs.
  auto replies = client.Pipeline(
      Context::Background(), {{"INCR", Key("n")}, {"HSET", key, "f", "v"}, {"GET", Key("none")}});
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].type, Reply::Type::kError) << "WRONGTYPE stays in its place";
  EXPECT_TRUE((*replies)[2].is_nil());

  // The same HSET as a single command fails the result itself, with kReplyError, instead of
  // handing back an error reply.
  auto bad = client.Command(Context::Background(), {"HSET", key, "f", "v"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsExactly(kReplyError));
  EXPECT_EQ(bad.error().message().rfind("WRONGTYPE", 0), 0u) << bad.error().message();
  EXPECT_TRUE(client.Ping(Context::Background()).ok()) << "a reply error keeps the connection";
}

// SetNXEX has three outcomes: true when the key was set, false when it already existed, and an
// error when the call failed. A caller must check the result before reading the bool.
TEST_F(ClientTest, SetNXEXSetsRefusesAndFails) {
  Client client(Opts());
  const std::string key = Key("lock");
  auto first = client.SetNXEX(Context::Background(), key, "one", 30s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto ttl = client.Command(Context::Background(), {"TTL", key});
  ASSERT_TRUE(ttl);
  // TTL gives -1 for a key without expiry, so a positive number shows that the expiry was set
  // together with the value.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 30);

  auto second = client.SetNXEX(Context::Background(), key, "two", 30s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(client.Command(Context::Background(), {"GET", key})->str, "one");

  // A zero expiry is an error, not a key that lives for ever.
  EXPECT_FALSE(client.SetNXEX(Context::Background(), Key("zero"), "x", 0s));
  ASSERT_TRUE(client.Close().ok());
  auto closed = client.SetNXEX(Context::Background(), Key("after"), "x", 30s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kRedisError));
}

// With one connection in the pool, each step also depends on the one before: a call that ended
// early must give its place back, or the next could not start.
TEST_F(ClientTest, HonoursDeadlineCancellationAndReadTimeout) {
  Options opts = Opts();
  opts.pool_size = 1;
  opts.read_timeout = 400ms;
  Client client(opts);
  const std::string empty = Key("empty");

  // Deadline nearer than the read time-out: the call ends at the deadline.
  auto start = Clock::now();
  // Three limits compete here: the context at 150 ms, the read time-out of 400 ms plus the 5 s
  // block, and the server's own 5 s. The nearest wins, and the error is both a deadline error and
  // a Redis error.
  auto r =
      client.BlockingCommand(Context::Background().WithTimeout(150ms), 5s, {"BLPOP", empty, "5"});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kContextDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(r.error().Is(kRedisError));
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);

  // No deadline: the configured read time-out is the limit.
  start = Clock::now();
  // Command gets no block time, so BLPOP's 5 s are cut off at 400 ms, with kRedisTimeout and not
  // the context's error.
  r = client.Command(Context::Background(), {"BLPOP", empty, "5"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRedisTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 2s);

  // A blocking call lengthens the read time-out by its block, so the server's answer arrives.
  auto blocked = client.BlockingCommand(Context::Background(), 1s, {"BLPOP", empty, "1"});
  // The server answers nil after about 1 s. That is past the plain 400 ms but inside 1 s + 400 ms
  // = 1.4 s.
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_TRUE(blocked->is_nil());

  // Cancellation aborts an in-flight call.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  r = client.BlockingCommand(ctx, 5s, {"BLPOP", empty, "5"});
  // Joined before the assertions, because an ASSERT that returns with the thread still joinable
  // would end the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kContextCanceled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1s);

  // The broken connection was replaced.
  EXPECT_TRUE(client.Ping(Context::Background()).ok());
}

TEST_F(ClientTest, WaitForAFreeConnectionEndsAtTheDeadline) {
  Options opts = Opts();
  opts.pool_size = 1;
  Client client(opts);
  const std::string empty = Key("empty");
  std::thread holder([&] {
    (void)client.BlockingCommand(Context::Background(), 1s, {"BLPOP", empty, "1"});
  });
  // Gives the holder time to take the only connection. It found one free, so waits is still 0
  // below.
  std::this_thread::sleep_for(100ms);
  const PoolStats held = client.Stats();
  EXPECT_EQ(held.max_open, 1);
  EXPECT_EQ(held.in_use, 1);
  EXPECT_EQ(held.waits, 0);
  auto start = Clock::now();
  // The holder keeps the connection for about 900 ms more, so this call can only end by its own
  // 100 ms deadline. The 700 ms bound below tells that apart from waiting for the release.
  Status s = client.Ping(Context::Background().WithTimeout(100ms));
  auto took = Clock::now() - start;
  holder.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kContextDeadlineExceeded)) << s.error().message();
  EXPECT_LT(took, 700ms);
  EXPECT_TRUE(client.Ping(Context::Background()).ok());
  // The pool's own figures, as the metrics page reads them: the one checkout that waited.
  const PoolStats after = client.Stats();
  EXPECT_EQ(after.in_use, 0);
  EXPECT_EQ(after.idle, 1);
  // The checkout that gave up counts as a wait, and its 100 ms go into waited. The Ping after the
  // join found the connection idle and adds nothing.
  EXPECT_EQ(after.waits, 1);
  EXPECT_GE(after.waited, 90ms);
}

// Eight threads compete for three connections. INCR is atomic on the server, so the counter must
// end at 8 * 200 = 1600; a lost or repeated command would change it.
TEST_F(ClientTest, ConcurrentCallsShareTheSmallPool) {
  Options opts = Opts();
  opts.pool_size = 3;
  Client client(opts);
  const std::string counter = Key("counter");
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Failures are counted here and checked once after the joins, so the threads run no
        // assertions.
        if (!client.Command(Context::Background(), {"INCR", counter})) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client.Command(Context::Background(), {"GET", counter})->str,
            std::to_string(kThreads * kCalls));
}

TEST_F(ClientTest, UnreachableAddressFailsFast) {
  for (const char* address : {"10.255.255.1:6379", "127.0.0.1:1"}) {
    SCOPED_TRACE(address);
    Options opts = At(address);
    // Bounds an address that gives no answer to the connection attempt; one that refuses fails
    // sooner. No context deadline is set, so this option alone must end the call.
    opts.dial_timeout = 300ms;
    Client client(opts);
    auto start = Clock::now();
    Status s = client.Ping(Context::Background());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(kRedisError)) << s.error().message();
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

TEST_F(ClientTest, WrongDatabaseIsReported) {
  Options opts = Opts();
  // Far more databases than a default server has, so SELECT is refused while the connection is set
  // up and Ping itself never gets its turn. The error is of both kinds, and its message starts
  // with the setup command that failed.
  opts.db = 100000;
  Client client(opts);
  Status s = client.Ping(Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kRedisError));
  EXPECT_TRUE(s.error().Is(kReplyError));
  EXPECT_EQ(s.error().message().rfind("redis SELECT: ", 0), 0u) << s.error().message();
}

// Needs its own server because the password applies to the whole process. AUTH is refused before
// any command of the caller runs, so even a Ping reports it.
TEST(ClientOwnServerTest, AuthenticatesSelectsAndReportsAWrongPassword) {
  auto server = tarven::testing::RedisProcess::Start({"--requirepass", "s3cret"});
  ASSERT_TRUE(server);

  Options wrong_opts = At(server->address());
  wrong_opts.password = "nope";
  Client wrong(wrong_opts);
  Status s = wrong.Ping(Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kReplyError));
  EXPECT_EQ(s.error().message().rfind("redis AUTH: ", 0), 0u) << s.error().message();

  Options right_opts = At(server->address());
  right_opts.password = "s3cret";
  right_opts.db = 3;
  Client right(right_opts);
  ASSERT_TRUE(right.Command(Context::Background(), {"SET", "k", "in-db-3"}));
  // The same key read in database 0 is nil, which shows that the SET went to database 3 and not to
  // the default one.
  right_opts.db = 0;
  Client db0(right_opts);
  EXPECT_TRUE(db0.Command(Context::Background(), {"GET", "k"})->is_nil());
}

// The script joins its argument and its key, so "v" and "k" give "vk". Each later run passes
// another argument, which shows that the reply is fresh.
TEST(ClientOwnServerTest, ScriptReloadsAfterTheServerForgetsIt) {
  auto server = tarven::testing::RedisProcess::Start();
  ASSERT_TRUE(server);
  Client client(At(server->address()));
  Script script("return ARGV[1] .. KEYS[1]");
  auto first = script.Run(client, Context::Background(), {"k"}, {"v"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->str, "vk");

  // The server now answers the script's hash with NOSCRIPT. Run must send the source again by
  // itself, without the caller seeing an error.
  ASSERT_TRUE(client.Command(Context::Background(), {"SCRIPT", "FLUSH"}));
  auto again = script.Run(client, Context::Background(), {"k"}, {"w"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->str, "wk");

  // A restart drops the connections as well as the scripts; the next call works at once.
  ASSERT_TRUE(server->Restart());
  auto after = script.Run(client, Context::Background(), {"k"}, {"x"});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->str, "xk");
}

// Each case gives a new client one idle connection, has the server close it in a different way,
// and expects the next call to succeed. The stored value is the case's name, so a value left by an
// earlier case would not pass.
TEST(ClientOwnServerTest, ConnectionClosedByTheServerWhileIdleFailsNoCall) {
  auto server = tarven::testing::RedisProcess::Start();
  ASSERT_TRUE(server);
  Client admin(At(server->address()));
  auto admin_call = [&](std::vector<std::string> args) {
    auto r = admin.Command(Context::Background(), args);
    ASSERT_TRUE(r) << args[0] << ": " << r.error().message();
  };
  const std::pair<const char*, std::function<void()>> closers[] = {
      {"restart", [&] { ASSERT_TRUE(server->Restart()); }},
      {"CLIENT KILL",
       [&] {
         // SKIPME spares the connection that sends the command, so admin still gets its reply.
         admin_call({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
       }},
      {"idle timeout",
       [&] {
         admin_call({"CONFIG", "SET", "timeout", "1"});
         // The server looks for idle clients only periodically, so the wait is well over the 1 s
         // limit. Admin's connection idles past the limit too, so the next admin call also has to
         // cope with a closed one. Setting 0 turns the limit off again.
         std::this_thread::sleep_for(2500ms);
         admin_call({"CONFIG", "SET", "timeout", "0"});
       }},
  };
  for (const auto& [name, close] : closers) {
    SCOPED_TRACE(name);
    Client client(At(server->address()));
    ASSERT_TRUE(client.Command(Context::Background(), {"SET", "k", name}));
    close();
    auto got = client.Command(Context::Background(), {"GET", "k"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->str, name);
  }
}

TEST(ClientOwnServerTest, HungServerCallsEndAtTheirTimeOutOrCancellation) {
  auto server = tarven::testing::RedisProcess::Start();
  ASSERT_TRUE(server);
  Options opts = At(server->address());
  opts.pool_size = 1;
  opts.read_timeout = opts.write_timeout = 300ms;
  Client client(opts);
  // Opens the connection before the freeze, so the first case waits for a reply and not for a
  // connection.
  ASSERT_TRUE(client.Ping(Context::Background()).ok());
  server->Freeze();
  // 8 << 20 is 8388608 bytes. A frozen server reads nothing, so the send itself stalls and the
  // write time-out has to end it.
  const std::string big(8 << 20, 'x');  // more than the socket buffers hold
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::chrono::nanoseconds block;  // lengthens the read time-out
    bool cancel;
    // A reference, so the kinds named in the table must outlive it.
    const ErrorKind& kind;
  };
  const Case cases[] = {
      {"waiting for the reply", {"INCR", "counter"}, 0s, false, kRedisTimeout},
      {"sending a large request", {"SET", "big", big}, 0s, false, kRedisTimeout},
      {"blocking call cancelled", {"BLPOP", "none", "5"}, 5s, true, kContextCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Joins itself at the end of each iteration, also when an ASSERT returns early; it stays empty
    // for cases without a cancel.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    const auto start = Clock::now();
    auto r = client.BlockingCommand(ctx, c.block, c.command);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().message();
    // In the cancelled case the read limit is 5 s + 300 ms, so ending below 1.5 s shows that the
    // cancel did it.
    EXPECT_LT(took, 1500ms);
  }
  server->Thaw();
  // The INCR that may have reached the server was not sent again.
  auto counter = client.Command(Context::Background(), {"GET", "counter"});
  ASSERT_TRUE(counter) << counter.error().message();
  // The INCR sent before the time-out runs once the server thaws. A second send would have made
  // this 2.
  EXPECT_EQ(counter->str, "1");
}

}  // namespace
}  // namespace tarven::redis
