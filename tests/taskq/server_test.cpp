// The server against the shared Redis: outcomes, leases, recovery, forwarding, stop and signals.
#include "taskq/server.h"

#include <atomic>
#include <csignal>
#include <future>
#include <latch>

#include "taskq/broker.h"
#include "taskq/errors.h"
#include "taskq/fixture.h"
#include "taskq/scripts.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using tarven::Error;
using tarven::Status;
using testing::QueueTest;
using testing::WaitUntil;

// Records every call; the behaviour of each call is given by the test.
class Recorder : public Handler {
 public:
  using Fn = std::function<Status(const Context&, const Task&)>;
  // The default succeeds at once. The server calls the function from its own threads, so whatever
  // a test's lambda shares with the test body must be atomic, locked or a promise.
  explicit Recorder(Fn fn = [](const Context&, const Task&) { return tarven::Ok(); })
      : fn_(std::move(fn)) {}
  // The call is recorded before the function runs, so count() tells how many attempts have begun,
  // not how many have ended. A test that needs the effects of the handler must wait for something
  // else as well, such as the task's state or Shutdown.
  Status ProcessTask(const Context& ctx, const Task& task) override {
    {
      // The lock is dropped before fn_ runs: a handler that blocks would otherwise block calls()
      // in the test thread too, and two slots could not run at once.
      std::lock_guard lock(mu_);
      calls_.push_back(task);
    }
    return fn_(ctx, task);
  }
  // Hands out a copy, so that the test can go through it while further calls are recorded.
  std::vector<Task> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count() { return calls().size(); }

 private:
  Fn fn_;
  std::mutex mu_;
  std::vector<Task> calls_;
};

class ServerTest : public QueueTest {
 protected:
  std::string State(const std::string& q, const std::string& id) { return Field(q, id, "state"); }
  bool Exists(const std::string& q, const std::string& id) {
    return Integer({"EXISTS", QueueKeys(q).Task(id)}) == 1;
  }
};

TEST_F(ServerTest, DoneTasksAreDeletedOrKeptForTheirRetentionAndCounted) {
  const std::string q = NewQueue();
  auto plain = Enqueue(q, "a", "p1");
  EnqueueOptions keep;
  keep.retention = 1h;
  // The length is given because the payload holds a zero byte: from the bare literal the string
  // would end after "p". The four bytes must reach the handler unchanged.
  auto kept = Enqueue(q, "b", std::string("p\0 2", 4), keep);
  ASSERT_TRUE(plain && kept);
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  // The two tasks may finish in either order, so each has a wait of its own: one for the kept
  // task's state, one for the plain task's key to disappear.
  ASSERT_TRUE(WaitUntil([&] { return State(q, kept->id) == "completed"; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return !Exists(q, plain->id); }, 5s));
  server.Shutdown();

  auto calls = handler.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& t : calls) {
    if (t.id == kept->id) {
      EXPECT_EQ(t.payload, std::string("p\0 2", 4));
      EXPECT_EQ(t.type, "b");
      EXPECT_EQ(t.queue, q);
      EXPECT_EQ(t.max_retry, kDefaultMaxRetry);
    }
  }
  QueueKeys k(q);
  // PTTL counts in milliseconds: an hour is 3,600,000, and the lower bound allows 100 s to have
  // passed since the task was done.
  const int64_t ttl = Integer({"PTTL", k.Task(kept->id)});
  EXPECT_GT(ttl, 3500'000);
  EXPECT_LE(ttl, 3600'000);
  EXPECT_EQ(Integer({"ZCARD", k.completed}), 1);
  EXPECT_EQ(Integer({"ZCARD", k.active}), 0);
  const std::string day = UtcDay(std::chrono::system_clock::now());
  auto processed = redis_->Command(Context::Background(), {"GET", k.Processed(day)});
  // Both tasks count, the deleted one too, because the day's counter is a key apart from the
  // tasks.
  EXPECT_EQ(processed->str, "2");
  EXPECT_GT(Integer({"TTL", k.Processed(day)}), 0);
}

TEST_F(ServerTest, FailuresRetryWithTheirCountThenArchive) {
  const std::string q = NewQueue();
  EnqueueOptions o;
  // Two retries make three attempts, which see retried as 0, 1 and 2. The failure at 2 finds no
  // retry left and archives the task.
  o.max_retry = 2;
  auto t = Enqueue(q, "flaky", "{}", o);
  ASSERT_TRUE(t);
  Recorder handler([](const Context&, const Task& task) -> Status {
    // The count in the text shows which attempt wrote last_error.
    return Error("attempt " + std::to_string(task.retried) + " failed");
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return State(q, t->id) == "archived"; }, 5s));
  server.Shutdown();

  auto calls = handler.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(calls[static_cast<size_t>(i)].retried, i);
  // The last failure is not followed by a retry, so retried stays at 2 while the day's failures
  // come to 3.
  EXPECT_EQ(Field(q, t->id, "retried"), "2");
  EXPECT_EQ(Field(q, t->id, "last_error"), "attempt 2 failed");
  const std::string day = UtcDay(std::chrono::system_clock::now());
  EXPECT_EQ(redis_->Command(Context::Background(), {"GET", QueueKeys(q).Failed(day)})->str, "3");
}

TEST_F(ServerTest, SkipRetryNoRetriesAndCrashesEndAsTheContractSays) {
  const std::string q = NewQueue();
  EnqueueOptions none;
  // Only "fail" and "crash" get no retries. "skip" and "wrapped" keep the default number, so their
  // going straight to the archive is due to kSkipRetry.
  none.max_retry = 0;
  auto skip = Enqueue(q, "skip", "{}");
  auto wrapped = Enqueue(q, "wrapped", "{}");
  auto once = Enqueue(q, "fail", "{}", none);
  auto crash = Enqueue(q, "crash", "{}", none);
  ASSERT_TRUE(skip && wrapped && once && crash);
  Recorder handler([](const Context&, const Task& task) -> Status {
    if (task.type == "skip") return Error(kSkipRetry);
    if (task.type == "wrapped") return Error::Wrap("bad payload", Error(kSkipRetry));
    // An exception leaving the handler must end as a failed attempt with its text in last_error,
    // and must not bring the server down.
    if (task.type == "crash") throw std::runtime_error("kaboom");
    return Error("boom");
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  for (const auto* t : {&*skip, &*wrapped, &*once, &*crash}) {
    EXPECT_TRUE(WaitUntil([&] { return State(q, t->id) == "archived"; }, 5s)) << t->type;
  }
  server.Shutdown();
  EXPECT_EQ(handler.count(), 4u) << "each ran exactly once";
  // Wrap puts its own text in front of the cause, and the cause is still recognised: the task was
  // archived without a retry.
  EXPECT_EQ(Field(q, wrapped->id, "last_error"), "bad payload: skip retry");
  EXPECT_EQ(Field(q, crash->id, "last_error"), "handler crashed: kaboom");
  EXPECT_EQ(Field(q, skip->id, "retried"), "0");
}

TEST_F(ServerTest, DeadlineEndsTheAttemptEvenIfTheHandlerIgnoresIt) {
  const std::string q = NewQueue();
  EnqueueOptions o;
  o.max_retry = 0;
  o.timeout = 1s;
  auto t = Enqueue(q, "slow", "{}", o);
  ASSERT_TRUE(t);
  std::atomic<bool> saw_deadline{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  Recorder handler([&](const Context& ctx, const Task&) -> Status {
    EXPECT_TRUE(ctx.deadline().has_value());
    // The promise is fulfilled only after the task has been seen archived, so the archiving cannot
    // come from the handler's return.
    released.wait();  // ignores its context on purpose
    saw_deadline = ctx.Err() && ctx.Err()->Is(tarven::kContextDeadlineExceeded);
    return tarven::Ok();
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return State(q, t->id) == "archived"; }, 5s));
  // The clock starts after Start has returned, when the attempt may already be running, hence a
  // bound a little under the 1 s time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(Field(q, t->id, "last_error"), "context deadline exceeded");
  // This must come before Shutdown, which waits for the handler to return. It also makes the later
  // read of saw_deadline meaningful, as the handler has then stored it.
  release.set_value();
  server.Shutdown();
  EXPECT_TRUE(saw_deadline);
}

TEST_F(ServerTest, ALostLeaseCancelsTheHandlerAndFencesItsOutcome) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "long", "{}");
  ASSERT_TRUE(t);
  std::promise<std::optional<Error>> ended;
  Recorder handler([&](const Context& ctx, const Task&) -> Status {
    (void)ctx.SleepFor(10s);
    // The sleep ends early when the context does, and Err then tells why. A promise takes one
    // value, so this handler is meant to run once.
    ended.set_value(ctx.Err());
    return tarven::Ok();  // a late success that must change nothing
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // Another attempt takes the task over, as after a recovery and a new dequeue.
  ASSERT_TRUE(redis_->Command(Context::Background(),
                              {"HSET", QueueKeys(q).Task(t->id), "lease", "newer-attempt"}));
  // Taking the future after the handler may already have set the value is fine: the promise keeps
  // it.
  auto end = ended.get_future();
  // Three seconds against a sleep of ten: being ready in time means that the sleep was cut short.
  ASSERT_EQ(end.wait_for(3s), std::future_status::ready);
  auto err = end.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kLeaseExpired)) << err->message();
  server.Shutdown();
  // The handler returned Ok, but its attempt no longer holds the lease. A success that was written
  // would have removed the task from the active set, and here state, token and set entry all
  // remain.
  EXPECT_EQ(State(q, t->id), "active") << "the stale worker changed nothing";
  EXPECT_EQ(Field(q, t->id, "lease"), "newer-attempt");
  EXPECT_FALSE(
      redis_->Command(Context::Background(), {"ZSCORE", QueueKeys(q).active, t->id})->is_nil());
}

TEST_F(ServerTest, RecoveryRetriesATaskWhoseWorkerVanished) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "orphan", "{}");
  ASSERT_TRUE(t);
  QueueKeys k(q);
  // A worker that dequeued the task and then vanished: its lease ran out long ago.
  Broker broker(*redis_);
  // The negative duration puts the end of the lease a minute in the past, so recovery can take the
  // task up without the test waiting for a lease to run out. The inner optional would be empty if
  // there had been no task to take.
  auto taken = broker.Dequeue(Context::Background(), {&k}, "vanished", -1min);
  ASSERT_TRUE(taken && taken->has_value());

  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  server.Shutdown();
  EXPECT_EQ(handler.calls()[0].retried, 1) << "the vanished attempt counts as a failure";
  EXPECT_GE(lines_.Count("whose lease had run out"), 1);
}

TEST_F(ServerTest, ForwardsDueScheduledTasks) {
  const std::string q = NewQueue();
  EnqueueOptions later;
  later.process_in = 400ms;
  auto t = Enqueue(q, "later", "{}", later);
  ASSERT_TRUE(t);
  // Read after Enqueue has returned, so slightly later than the moment the delay counts from. The
  // 390 ms bound below allows for that.
  const auto enqueued = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> ran{};
  Recorder handler([&](const Context&, const Task&) {
    ran = std::chrono::steady_clock::now();
    return tarven::Ok();
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // count() reaches 1 before the handler stores its time, so the shutdown has to come before `ran`
  // is read.
  server.Shutdown();
  EXPECT_GE(ran.load() - enqueued, 390ms);
}

TEST_F(ServerTest, GracefulStopRequeuesAHandlerPastTheWaitWithItsRetryCount) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "stubborn", "{}");
  ASSERT_TRUE(t);
  std::atomic<bool> cancelled{false};
  Recorder handler([&](const Context& ctx, const Task&) -> Status {
    (void)ctx.SleepFor(30s);
    cancelled = ctx.Err().has_value();
    return Error("interrupted");
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  server.Shutdown();
  // The handler sleeps far longer than the shutdown wait, so the lower bound shows that it was
  // given its wait before it was cancelled.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_TRUE(cancelled) << "Shutdown returns after the handler has returned";
  // The handler returned an error, yet the task is back in the pending list with its retry count
  // untouched: being interrupted by a stop is not a failure.
  EXPECT_EQ(State(q, t->id), "pending");
  EXPECT_EQ(Field(q, t->id, "retried"), "0");
  EXPECT_EQ(Integer({"LLEN", QueueKeys(q).pending}), 1);
  EXPECT_EQ(Integer({"ZCARD", QueueKeys(q).active}), 0);
  EXPECT_TRUE(
      redis_->Command(Context::Background(), {"ZSCORE", std::string(kServersKey), server.id()})
          ->is_nil())
      << "the server left the registry";
}

// A handler that returns within the shutdown wait has its outcome written, even when working the
// outcome out (here the retry delay) takes a while after the handler returned.
TEST_F(ServerTest, AnOutcomeOfAHandlerEndingDuringTheStopIsWritten) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "late", "{}");
  ASSERT_TRUE(t);
  std::promise<void> release;
  auto released = release.get_future().share();
  Recorder handler([&](const Context&, const Task&) -> Status {
    released.wait();
    return Error("failed at the stop");
  });
  ServerConfig config = FastConfig({{q, 1}});
  config.shutdown_timeout = 5s;
  // The sleep puts 300 ms between the handler's return and the moment its outcome is known. The
  // delay of an hour keeps the task in the retry state until it is checked.
  config.retry_delay = [](int, const tarven::Error&, const Task&) {
    std::this_thread::sleep_for(300ms);
    return std::chrono::nanoseconds(1h);
  };
  Server server(config);
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // Shutdown blocks until the handler returns, and this thread is the one that releases it, so the
  // stop needs a thread of its own.
  std::thread stopper([&] { server.Shutdown(); });
  std::this_thread::sleep_for(100ms);  // the stop waits for the handler
  release.set_value();
  stopper.join();
  EXPECT_EQ(State(q, t->id), "retry");
  EXPECT_EQ(Field(q, t->id, "last_error"), "failed at the stop");
}

TEST_F(ServerTest, OneGracefulStopWhateverTheNumberOfCallers) {
  const std::string q = NewQueue();
  ASSERT_TRUE(Enqueue(q, "stubborn", "{}"));
  std::atomic<int> running{0};
  Recorder handler([&](const Context& ctx, const Task&) -> Status {
    // Raised on entry and lowered after the sleep, so zero after Shutdown means that the handler
    // has got past its cancelled wait.
    ++running;
    (void)ctx.SleepFor(30s);
    --running;
    return ctx.Err().value_or(Error("?"));
  });
  Server server(FastConfig({{q, 1}}));
  // Run blocks until the server has stopped, so it gets its own thread and its status comes back
  // through the future.
  std::future<Status> run = std::async(std::launch::async, [&] { return server.Run(handler); });
  ASSERT_TRUE(WaitUntil([&] { return running == 1; }, 5s));
  // Three parties, the two stoppers and this thread, are let go together, so that two Shutdown
  // calls and the signal overlap.
  std::latch go(3);
  auto stopper = [&] {
    go.arrive_and_wait();
    server.Shutdown();
    EXPECT_EQ(running.load(), 0) << "no caller returns before the stop is complete";
  };
  std::thread a(stopper), b(stopper);
  go.arrive_and_wait();
  // By default SIGTERM would end the test process, so it is raised only after the running handler
  // has shown that Run is serving.
  std::raise(SIGTERM);
  a.join();
  b.join();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  // Three requests to stop, one line in the log: the later ones joined the stop under way instead
  // of starting another.
  EXPECT_EQ(lines_.Count("shutdown wait is over"), 1);

  Recorder other;
  // A stopped server cannot be used again. Run reports this as a state error instead of blocking.
  auto again = server.Run(other);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kServerState));
  EXPECT_EQ(again.error().message(), "taskq: server is closed");
}

TEST_F(ServerTest, StartTwiceFailsAndANeverStartedServerClosesQuietly) {
  const std::string q = NewQueue();
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  // The refused second Start leaves the first running, and the server is then shut down as usual.
  auto second = server.Start(handler);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "taskq: server is already running");
  server.Shutdown();

  Server idle(FastConfig({{q, 1}}));
  // Shutdown without a Start returns, and it closes the server too, so the Start after it fails.
  idle.Shutdown();
  EXPECT_FALSE(idle.Start(handler));
}

TEST_F(ServerTest, SigtstpStopsFetchingAndSigtermThenStops) {
  const std::string q = NewQueue();
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  std::future<Status> run = std::async(std::launch::async, [&] { return server.Run(handler); });
  ASSERT_TRUE(Enqueue(q, "first", "{}"));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // By default SIGTSTP would suspend the whole test process. The first task having run shows that
  // the server is serving by now.
  std::raise(SIGTSTP);
  // The log line is the sign that the signal has been acted on. A task enqueued before that could
  // still be fetched.
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("SIGTSTP") == 1; }, 2s));
  std::this_thread::sleep_for(100ms);  // a fetch already under way may still take a task
  auto second = Enqueue(q, "second", "{}");
  ASSERT_TRUE(second);
  // The second task is given half a second in which it could wrongly be fetched.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handler.count(), 1u) << "nothing fetched after SIGTSTP";
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "Run goes on waiting";
  std::raise(SIGTERM);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  // The task enqueued after the fetching stopped is still there for another server, untouched by
  // the shutdown.
  EXPECT_EQ(State(q, second->id), "pending");
}

TEST_F(ServerTest, UndecodableMessagesAreArchivedAndDoNotBlockTheQueue) {
  const std::string q = NewQueue();
  QueueKeys k(q);
  auto ctx = Context::Background();
  // These entries are written straight to Redis, because the client would not produce them: a
  // number that does not parse, a hash without a type, and a key that is no hash.
  ASSERT_TRUE(
      redis_->Command(ctx, {"HSET", k.Task("bad-number"), "type", "x", "max_retry", "lots"}));
  ASSERT_TRUE(redis_->Command(ctx, {"HSET", k.Task("no-type"), "payload", "{}"}));
  ASSERT_TRUE(redis_->Command(ctx, {"SET", k.Task("not-a-hash"), "garbage"}));
  // The fourth id, "deleted-long-ago", has no key at all, as when a task is deleted while its id
  // is still in the list.
  ASSERT_TRUE(redis_->Command(
      ctx, {"LPUSH", k.pending, "bad-number", "no-type", "not-a-hash", "deleted-long-ago"}));
  auto good = Enqueue(q, "fine", "{}");
  ASSERT_TRUE(good);
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // Three entries for four bad ids: not each of them leaves something to archive. The empty active
  // set below shows that none stays leased either.
  ASSERT_TRUE(WaitUntil([&] { return Integer({"ZCARD", k.archived}) == 3; }, 5s));
  server.Shutdown();
  EXPECT_EQ(handler.calls()[0].id, good->id);
  EXPECT_EQ(Field(q, "bad-number", "last_error"),
            "task message cannot be decoded: field \"max_retry\" is not an integer: \"lots\"");
  EXPECT_EQ(Field(q, "no-type", "state"), "archived");
  EXPECT_EQ(Integer({"ZCARD", k.active}), 0);
  EXPECT_EQ(lines_.Count("not a hash"), 1);
}

TEST_F(ServerTest, PausedQueueIsNotFetched) {
  const std::string q = NewQueue();
  QueueKeys k(q);
  // Set before the server starts, so that there is no moment in which the task could be fetched.
  ASSERT_TRUE(redis_->Command(Context::Background(), {"SET", k.paused, "1"}));
  ASSERT_TRUE(Enqueue(q, "x", "{}"));
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(handler.count(), 0u);
  // Removing the key is enough: the running server takes the queue up again without a restart.
  ASSERT_TRUE(redis_->Command(Context::Background(), {"DEL", k.paused}));
  EXPECT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 3s));
  server.Shutdown();
}

TEST_F(ServerTest, CancelRequestEndsTheHandlerAndArchivesTheTask) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "cancel-me", "{}");
  ASSERT_TRUE(t);
  std::promise<std::optional<Error>> ended;
  Recorder handler([&](const Context& ctx, const Task&) -> Status {
    (void)ctx.SleepFor(10s);
    ended.set_value(ctx.Err());
    return *ctx.Err();
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  QueueKeys k(q);
  // Runs the cancel script directly, with the task's key and the active set as keys and the id as
  // argument. The reply is 1 for this running task.
  auto asked = SharedScripts().cancel.Run(*redis_, Context::Background(), {k.Task(t->id), k.active},
                                          {t->id});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->integer, 1);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(end.get()->Is(kTaskCanceled));
  ASSERT_TRUE(WaitUntil([&] { return State(q, t->id) == "archived"; }, 3s));
  server.Shutdown();
  EXPECT_EQ(Field(q, t->id, "last_error"), "task canceled");
  // The default retries were still left, so a single call shows that a cancelled task is not
  // retried.
  EXPECT_EQ(handler.count(), 1u);
}

// While idle, the server waits for a token for up to the poll interval (5 s here): a new task, its
// outcome and the stop must none of them wait for that wait to end.
TEST_F(ServerTest, AnIdleServerTakesANewTaskAtOnceWritesItsOutcomeAndStopsPromptly) {
  const std::string q = NewQueue();
  std::atomic<std::chrono::steady_clock::time_point> started{};
  Recorder handler([&](const Context&, const Task&) {
    started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);  // the server is idle again meanwhile
    return tarven::Ok();
  });
  ServerConfig c = FastConfig({{q, 1}});
  // Every bound below, 500 ms, 1 s and 3 s, is well under this interval, so meeting it cannot be
  // the work of a poll that happened to come round.
  c.poll_interval = 5s;
  Server server(c);
  ASSERT_TRUE(server.Start(handler));
  std::this_thread::sleep_for(300ms);  // every slot is idle now
  const auto enqueued = std::chrono::steady_clock::now();
  EnqueueOptions keep;
  // Without a retention the task would be deleted when done, and its state could never be read as
  // "completed".
  keep.retention = 1h;
  auto t = Enqueue(q, "x", "{}", keep);
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitUntil([&] { return Field(q, t->id, "state") == "completed"; }, 3s));
  EXPECT_LT(started.load() - enqueued, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - enqueued, 1s) << "the outcome did not wait";

  std::this_thread::sleep_for(300ms);  // idle again, every slot free
  const auto stop = std::chrono::steady_clock::now();
  server.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
  // An idle wait that was aborted through its context would show up as this text in the log.
  EXPECT_EQ(lines_.Count("context canceled"), 0) << "the wake token ended the idle wait";
}

// Two quick tasks teach the server that tasks run short; of the slow ones after them it takes
// `prefetch` more than its two slots. `release` lets the slow handlers return.
class TakingAheadTest : public ServerTest {
 protected:
  static constexpr int kSlow = 10;
  void SetUp() override {
    ServerTest::SetUp();
    // When the base SetUp skips the test it only returns from itself, so the rest must be left out
    // here as well.
    if (IsSkipped()) return;
    q_ = NewQueue();
    // The quick tasks are enqueued first because they have to run first: only after them does the
    // server take slow ones ahead.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(Enqueue(q_, "quick"));
    for (int i = 0; i < kSlow; ++i)
      ASSERT_TRUE(Enqueue(q_, "slow"));
  }
  ServerConfig Config(std::chrono::nanoseconds lease) {
    ServerConfig c = FastConfig({{q_, 1}});
    // Two slots and three tasks ahead make five leased at once. The lease is a parameter because
    // the time a task may be held unstarted depends on it.
    c.concurrency = 2;
    c.prefetch = 3;
    c.lease_duration = lease;
    return c;
  }
  Status Run(const Task& task) {
    // A shared future stays ready once set, so after the release every later slow task returns at
    // once as well.
    if (task.type == "slow") released_.wait();
    return tarven::Ok();
  }
  int64_t Pending() { return Integer({"LLEN", QueueKeys(q_).pending}); }
  // Counts leased tasks, those held ahead included. The difference to SlowCalls is what the server
  // holds without having started it.
  int64_t Active() { return Integer({"ZCARD", QueueKeys(q_).active}); }
  int SlowCalls(Recorder& r) {
    int n = 0;
    for (const Task& t : r.calls())
      n += t.type == "slow";
    return n;
  }

  std::string q_;
  std::promise<void> release_;
  // Must stay below release_: members are initialised in the order of their declaration, and this
  // one takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(TakingAheadTest, TasksTakenAheadAreLeasedUnstartedAndGoBackAtTheStop) {
  Recorder handler([&](const Context&, const Task& t) { return Run(t); });
  Server server(Config(20s));  // held up to 1 s
  ASSERT_TRUE(server.Start(handler));
  // Both quick tasks are done by then. Of the ten slow ones two run and three are held, which
  // leaves 10 - 5 = 5 pending.
  ASSERT_TRUE(WaitUntil([&] { return Active() == 5; }, 3s)) << Active();
  EXPECT_EQ(SlowCalls(handler), 2) << "only the slots' tasks started";
  EXPECT_EQ(Pending(), kSlow - 5);

  const auto stopped = std::chrono::steady_clock::now();
  // Stop returns while the two handlers are still blocked, so the return of the held tasks can be
  // watched: pending goes from 5 to 10 - 2 = 8 and active from 5 to 2.
  server.Stop();
  EXPECT_TRUE(WaitUntil([&] { return Pending() == kSlow - 2 && Active() == 2; }, 3s))
      << "the three held tasks went back: pending " << Pending() << ", active " << Active();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms)
      << "at the stop, not at the end of their hold time";
  // These handlers do not look at their context, so they must be released before Shutdown waits
  // for them. Their two tasks then end normally and do not go back to pending.
  release_.set_value();
  server.Shutdown();
  EXPECT_EQ(SlowCalls(handler), 2);
  EXPECT_EQ(Active(), 0);
  EXPECT_EQ(Pending(), kSlow - 2);
  // The range 0 to -1 is the whole list: the five tasks never taken and the three that came back
  // must look alike.
  auto ids = redis_->Command(Context::Background(), {"LRANGE", QueueKeys(q_).pending, "0", "-1"});
  ASSERT_TRUE(ids);
  for (const auto& id : ids->elements) {
    EXPECT_EQ(State(q_, id.str), "pending");
    EXPECT_EQ(Field(q_, id.str, "retried"), "0") << "going back uses no retry";
  }
}

// Held past a quarter of the lease, the tasks go back, and another worker runs them while this
// one's slots are still busy.
TEST_F(TakingAheadTest, TasksHeldPastTheirHoldTimeGoBackForOtherWorkers) {
  Recorder held([&](const Context&, const Task& t) { return Run(t); });
  Server busy(Config(2s));  // held up to 500 ms
  ASSERT_TRUE(busy.Start(held));
  ASSERT_TRUE(WaitUntil([&] { return Active() == 5; }, 3s)) << Active();
  // Nothing was stopped or released here, so the fall from 5 to 2 comes from the hold time alone.
  ASSERT_TRUE(WaitUntil([&] { return Active() == 2; }, 3s)) << "the held tasks went back";

  Recorder other;
  Server free_worker(FastConfig({{q_, 1}}));
  ASSERT_TRUE(free_worker.Start(other));
  // The eight tasks beyond the busy worker's two are all run by the other one, while those two are
  // still blocked.
  EXPECT_TRUE(WaitUntil([&] { return SlowCalls(other) == kSlow - 2; }, 5s)) << SlowCalls(other);
  EXPECT_EQ(SlowCalls(held), 2) << "the busy worker took nothing more ahead";
  // Needed before busy.Shutdown, which waits for the two blocked handlers.
  release_.set_value();
  free_worker.Shutdown();
  busy.Shutdown();
  // 2 + 8 = 10: a task that went back was neither lost nor run by both workers.
  EXPECT_EQ(SlowCalls(held) + SlowCalls(other), kSlow) << "each ran once";
}

// Once tasks are known to run long, none is taken ahead: each handler sees itself alone active.
TEST_F(ServerTest, LongTasksAreNotTakenAhead) {
  const std::string q = NewQueue();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(Enqueue(q, "long"));
  std::mutex mu;
  std::vector<int64_t> active_seen;
  Recorder handler([&](const Context&, const Task&) {
    // Read from inside the handler, so the task itself is counted: 1 means that it is alone, and a
    // task taken ahead would make it 2 or more.
    const int64_t active = Integer({"ZCARD", QueueKeys(q).active});
    {
      std::lock_guard lock(mu);
      active_seen.push_back(active);
    }
    std::this_thread::sleep_for(30ms);
    return tarven::Ok();
  });
  ServerConfig c = FastConfig({{q, 1}});
  c.concurrency = 1;
  c.prefetch = 5;
  Server server(c);
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // An empty pending list is not enough, as the last task may still be running. Both must be
        // empty before all four readings are in.
        return Integer({"LLEN", QueueKeys(q).pending}) == 0 &&
               Integer({"ZCARD", QueueKeys(q).active}) == 0;
      },
      5s));
  server.Shutdown();
  std::lock_guard lock(mu);
  // The first reading counts too: before any run time is known, nothing is taken ahead.
  EXPECT_EQ(active_seen, std::vector<int64_t>(4, 1));
}

TEST_F(ServerTest, UniqueTaskCanBeEnqueuedAgainOnceDone) {
  const std::string q = NewQueue();
  EnqueueOptions unique;
  // An hour is far beyond the waits here, so the second Enqueue can succeed only because the
  // finished task gave its uniqueness up.
  unique.unique_for = 1h;
  ASSERT_TRUE(Enqueue(q, "u", "{}", unique));
  Recorder handler;
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 5s));
  // count() is 1 as soon as the handler is entered, before the outcome is written, so the first
  // tries may still be refused as duplicates. The wait ends with the try that succeeds.
  EXPECT_TRUE(WaitUntil([&] { return Enqueue(q, "u", "{}", unique).ok(); }, 3s));
  server.Shutdown();
}

// The shared Redis has no replica: each WAIT returns 0 after its time-out, and the calls go on.
TEST_F(ServerTest, WithReplicasToWaitForEnqueuesAndExchangesAreFollowedByWait) {
  // Reads how often Redis has run WAIT. The text searched for is 19 characters long, so the number
  // starts there, and std::stoll stops at the comma after it. Redis lists only commands it has
  // run, so a missing entry means 0. The count covers the whole server, which is why the test
  // compares with `before`.
  const auto waits = [&] {
    auto r = redis_->Command(Context::Background(), {"INFO", "commandstats"});
    const auto at = r ? r->str.find("cmdstat_wait:calls=") : std::string::npos;
    return at == std::string::npos ? 0 : std::stoll(r->str.substr(at + 19));
  };
  const std::string q = NewQueue();
  const Durability one_replica{1, std::chrono::milliseconds(10)};
  const int64_t before = waits();
  ASSERT_TRUE(Enqueue(q, "plain"));
  EXPECT_EQ(waits(), before) << "no WAIT unless asked for";
  // Durability belongs to the client: the fixture's client above sent no WAIT, while this one, on
  // the same connection object, sends one per enqueue.
  Client durable(*redis_, one_replica);
  EnqueueOptions o;
  o.queue = q;
  o.timeout = 30s;
  auto t = durable.Enqueue(Context::Background(), "durable", "{}", o);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(waits(), before + 1);

  ServerConfig config = FastConfig({{q, 1}});
  config.durability = one_replica;
  Recorder handler;
  Server server(config);
  ASSERT_TRUE(server.Start(handler));
  // The handler count covers both tasks, but only the durable one's key is watched, which goes
  // when its success is written.
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 2 && !Exists(q, t->id); }, 5s));
  server.Shutdown();
  // One WAIT came from the enqueue, so the server must add at least two. It is a lower bound
  // because the number of exchanges may vary.
  EXPECT_GE(waits(), before + 3) << "after the calls that took the tasks and ended them";
}

TEST_F(ServerTest, HeartbeatListsTheServerAndWhatEachSlotRuns) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "visible", "{}");
  ASSERT_TRUE(t);
  std::promise<void> release;
  auto released = release.get_future().share();
  Recorder handler([&](const Context&, const Task&) {
    // Keeps the slot busy until the heartbeat has been seen to list it.
    released.wait();
    return tarven::Ok();
  });
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  // Gives the entry of the one busy slot, or "" while there is not exactly one or the call fails,
  // so that the wait below goes on.
  auto slots = [&] {
    auto r = redis_->Command(Context::Background(), {"HVALS", ServerSlotsKey(server.id())});
    return r && r->elements.size() == 1 ? r->elements[0].str : "";
  };
  ASSERT_TRUE(WaitUntil([&] { return slots().find(t->id) != std::string::npos; }, 3s));
  EXPECT_NE(slots().find("\"type\":\"visible\""), std::string::npos) << slots();
  EXPECT_FALSE(
      redis_->Command(Context::Background(), {"ZSCORE", std::string(kServersKey), server.id()})
          ->is_nil());
  EXPECT_EQ(Field(q, t->id, "state"), "active");
  // The handler waits on this promise alone, so Shutdown could not finish without it.
  release.set_value();
  server.Shutdown();
  EXPECT_EQ(Integer({"EXISTS", ServerInfoKey(server.id())}), 0);
}

// Needs no Redis and so uses no fixture. It fixes the values a server gets when its configuration
// leaves them alone, since the tests above run with FastConfig: whoever changes a default has to
// change it here too.
TEST(ServerConfigTest, ProductionDefaults) {
  ServerConfig c;
  EXPECT_EQ(c.concurrency, 10);
  EXPECT_EQ(c.shutdown_timeout, 8s);
  EXPECT_EQ(c.poll_interval, 1s);
  EXPECT_EQ(c.forward_interval, 5s);
  EXPECT_EQ(c.recovery_interval, 1min);
  EXPECT_EQ(c.recovery_grace, 30s);
  EXPECT_EQ(c.default_task_timeout, 30min);
  EXPECT_EQ(c.log_level, LogLevel::kWarn);
  EXPECT_EQ(kArchiveMaxSize, 10000);
  EXPECT_EQ(kArchiveMaxAge, std::chrono::hours(24 * 90));
}

}  // namespace
}  // namespace taskq
