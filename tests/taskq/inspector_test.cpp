// The inspector against the shared Redis: counts, listing, hand moves, pause, cancel, servers.
#include "taskq/inspector.h"

#include <future>

#include "taskq/errors.h"
#include "taskq/fixture.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using tarven::Status;
using testing::QueueTest;
using testing::WaitUntil;

// Compares what the inspector reports and changes with what Redis holds: tasks go in through the
// fixture's client, the inspector lists or moves them, and Field reads the stored state back. One
// test runs a real server, because an active task, a busy slot and a history entry come from a
// worker at work. Another writes a server's registry keys by hand. The Redis is shared, so checks
// on queues and servers look for the test's own entry and not for an exact list.
class InspectorTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (redis_) inspector_ = std::make_unique<Inspector>(*redis_);
  }
  std::unique_ptr<Inspector> inspector_;
  const Context ctx_ = Context::Background();
};

TEST_F(InspectorTest, CountsListsAndShowsTasks) {
  const std::string q = NewQueue();
  auto first = Enqueue(q, "a", "1");
  auto second = Enqueue(q, "b", "2");
  EnqueueOptions later;
  later.process_in = 1h;
  auto scheduled = Enqueue(q, "c", "3", later);
  ASSERT_TRUE(first && second && scheduled);
  // Two entries that cannot be decoded are planted in pending: a hash whose retried field is no
  // number, and a key that is a string where a hash belongs. The listing is expected to show them
  // beside the good tasks, not to fail.
  ASSERT_TRUE(
      redis_->Command(ctx_, {"HSET", QueueKeys(q).Task("broken"), "type", "x", "retried", "many"}));
  ASSERT_TRUE(redis_->Command(ctx_, {"SET", QueueKeys(q).Task("not-a-hash"), "x"}));
  // LPUSH pushes its values one by one, so not-a-hash ends up at the head, in front of broken. The
  // listing expected below runs from the tail: first, second, broken, not-a-hash.
  ASSERT_TRUE(redis_->Command(ctx_, {"LPUSH", QueueKeys(q).pending, "broken", "not-a-hash"}));

  auto queues = inspector_->Queues(ctx_);
  ASSERT_TRUE(queues);
  EXPECT_TRUE(std::find(queues->begin(), queues->end(), q) != queues->end());

  auto stats = inspector_->Stats(ctx_, q);
  ASSERT_TRUE(stats);
  // The two enqueued tasks and the two planted ids; an entry counts whether or not it can be
  // decoded.
  EXPECT_EQ(stats->pending, 4);
  EXPECT_EQ(stats->scheduled, 1);
  EXPECT_EQ(stats->archived, 0);
  EXPECT_FALSE(stats->paused);

  auto pending = inspector_->ListTasks(ctx_, q, TaskState::kPending, 0, 10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 4u);
  EXPECT_EQ((*pending)[0].id, first->id) << "the next to run comes first";
  EXPECT_EQ((*pending)[1].id, second->id);
  EXPECT_EQ((*pending)[2].id, "broken");
  EXPECT_EQ((*pending)[2].last_error,
            "task message cannot be decoded: field \"retried\" is not an integer: \"many\"");
  EXPECT_EQ((*pending)[3].id, "not-a-hash");
  // rfind with position 0 matches only at the start of the text, so the rest of the Redis error
  // may vary.
  EXPECT_EQ((*pending)[3].last_error.rfind("task message cannot be decoded: WRONGTYPE", 0), 0u)
      << (*pending)[3].last_error;
  auto page = inspector_->ListTasks(ctx_, q, TaskState::kPending, 1, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].id, second->id);

  auto shown = inspector_->GetTask(ctx_, q, scheduled->id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, TaskState::kScheduled);
  EXPECT_EQ(shown->payload, "3");
  EXPECT_TRUE(shown->process_at.has_value());
  auto missing = inspector_->GetTask(ctx_, q, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kTaskNotFound));
  // Asked for by id, the undecodable key is an error, whereas the listing returned it as an entry
  // with last_error set.
  EXPECT_TRUE(inspector_->GetTask(ctx_, q, "not-a-hash").error().Is(kUndecodableTask));
}

// Takes one task from pending to archived, back to pending and then away, and tries moves that no
// longer fit its state.
TEST_F(InspectorTest, MovesArchivesAndDeletesByHand) {
  const std::string q = NewQueue();
  auto t = Enqueue(q, "a", "{}");
  ASSERT_TRUE(t);
  ASSERT_TRUE(inspector_->Archive(ctx_, q, t->id).ok());
  EXPECT_EQ(Field(q, t->id, "state"), "archived");
  EXPECT_EQ(inspector_->Stats(ctx_, q)->pending, 0);
  // Archiving is not idempotent: a second call is a conflict, and its message names the state it
  // found.
  auto twice = inspector_->Archive(ctx_, q, t->id);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().Is(kTaskStateConflict));
  EXPECT_EQ(twice.error().message(), "cannot archive task \"" + t->id + "\": it is archived");

  ASSERT_TRUE(inspector_->RunNow(ctx_, q, t->id).ok());
  EXPECT_EQ(Field(q, t->id, "state"), "pending");
  EXPECT_EQ(inspector_->Stats(ctx_, q)->archived, 0);

  ASSERT_TRUE(inspector_->Delete(ctx_, q, t->id).ok());
  auto stats = inspector_->Stats(ctx_, q);
  EXPECT_EQ(stats->pending + stats->archived, 0);
  auto gone = inspector_->Delete(ctx_, q, t->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(kTaskNotFound));
  // Once the task is deleted, a move answers that it was not found, not that its state conflicts.
  EXPECT_TRUE(inspector_->RunNow(ctx_, q, t->id).error().Is(kTaskNotFound));
}

TEST_F(InspectorTest, PauseCancelServersAndHistoryWithARunningServer) {
  const std::string q = NewQueue();
  // The pause comes before the task and before the server, so the server's first fetch already
  // finds the queue paused.
  ASSERT_TRUE(inspector_->Pause(ctx_, q).ok());
  EXPECT_TRUE(inspector_->Stats(ctx_, q)->paused);
  auto t = Enqueue(q, "long", "{}");
  ASSERT_TRUE(t);
  std::atomic<int> calls{0};
  // Sleeping on the context lets a cancel end the wait long before 10 s. The context's error is
  // then returned, so the attempt counts as failed.
  HandlerFunc handler([&](const Context& ctx, const Task&) -> Status {
    ++calls;
    (void)ctx.SleepFor(10s);
    return *ctx.Err();
  });
  // Declared after the handler and the counter, the server is destroyed before them, also when an
  // assertion leaves the test early.
  Server server(FastConfig({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  // 300 ms span about six of the 50 ms poll intervals, time enough for a queue that is not paused
  // to be fetched.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0) << "paused";
  ASSERT_TRUE(inspector_->Resume(ctx_, q).ok());
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }, 3s));

  // The handler may be running before the registry shows it, as the heartbeat interval is 200 ms,
  // so the busy slot is polled for. A failed read just leads to another try.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto servers = inspector_->Servers(ctx_);
        if (!servers) return false;
        for (const auto& s : *servers) {
          if (s.id == server.id() && s.busy_slots.size() == 1 && s.busy_slots[0].id == t->id) {
            return s.concurrency == 4 && s.status == "running";
          }
        }
        return false;
      },
      3s));
  EXPECT_EQ(inspector_->Stats(ctx_, q)->active, 1);
  auto running = inspector_->ListTasks(ctx_, q, TaskState::kActive, 0, 10);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].id, t->id);
  // A running task cannot be deleted by hand; the attempt has to end first.
  EXPECT_TRUE(inspector_->Delete(ctx_, q, t->id).error().Is(kTaskStateConflict));

  ASSERT_TRUE(inspector_->Cancel(ctx_, q, t->id).ok());
  // Cancel can return before the handler has ended, so the state is polled. The cancelled task
  // ends in archived, not in retry.
  ASSERT_TRUE(WaitUntil([&] { return Field(q, t->id, "state") == "archived"; }, 3s));
  EXPECT_TRUE(inspector_->Cancel(ctx_, q, t->id).error().Is(kTaskStateConflict));
  server.Shutdown();

  // Days run backwards from today, and a day without counters still gets an entry with zeros. The
  // one cancelled run counts as both processed and failed; the queue is new, so the day before has
  // 0.
  auto history = inspector_->History(ctx_, q, 2);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].day, UtcDay(std::chrono::system_clock::now()));
  EXPECT_EQ((*history)[0].processed, 1);
  EXPECT_EQ((*history)[0].failed, 1);
  EXPECT_EQ((*history)[1].processed, 0);
}

// A server of the kind that wrote its keys before the hash tag is listed from those keys.
TEST_F(InspectorTest, ListsAServerThatWroteItsKeysWithoutTheHashTag) {
  // The random part makes the id unique, so the test finds its own entry in the shared registry
  // and removes nothing else.
  const std::string id = "older-host:42:" + testing::RandomQueueName();
  // The registry is a sorted set scored by expiry in Unix milliseconds; 15 s ahead keeps the entry
  // live while it is listed.
  const std::string expiry =
      std::to_string(UnixMillis(std::chrono::system_clock::now() + std::chrono::seconds(15)));
  ASSERT_TRUE(redis_->Pipeline(
      ctx_, {{"HSET", UntaggedServerInfoKey(id), "host", "older-host", "pid", "42", "status",
              "running", "concurrency", "2", "queues", R"({"default":1})"},
             {"HSET", UntaggedServerSlotsKey(id), "1",
              R"({"queue":"default","id":"t1","type":"email:send","started_at":1})"},
             {"ZADD", std::string(kServersKey), expiry, id}}));
  // The result is kept and the planted keys are removed before the first check on it, because a
  // failed ASSERT returns from the test. TearDown would not remove them: it knows only the queues
  // from NewQueue.
  auto servers = inspector_->Servers(ctx_);
  (void)redis_->Pipeline(ctx_, {{"ZREM", std::string(kServersKey), id},
                                {"DEL", UntaggedServerInfoKey(id), UntaggedServerSlotsKey(id)}});
  ASSERT_TRUE(servers) << servers.error().message();
  auto it = std::find_if(servers->begin(), servers->end(),
                         [&](const ServerStatus& s) { return s.id == id; });
  ASSERT_NE(it, servers->end());
  EXPECT_EQ(it->host, "older-host");
  EXPECT_EQ(it->concurrency, 2);
  ASSERT_EQ(it->busy_slots.size(), 1u);
  EXPECT_EQ(it->busy_slots[0].id, "t1");
}

}  // namespace
}  // namespace taskq
