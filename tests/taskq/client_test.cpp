// Enqueueing: what is stored, and the refusals.
#include "taskq/client.h"

#include "taskq/fixture.h"
#include "taskq/task_info.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class EnqueueTest : public QueueTest {};

TEST_F(EnqueueTest, StoresEveryAttributeAndListsThePendingTask) {
  const std::string q = NewQueue();
  // The explicit length is needed because the payload contains a NUL byte: seven characters of
  // JSON, the NUL and 0xff make 9. Built without it, the string would end after the JSON, and the
  // test would not show that binary data survives.
  const std::string payload("{\"a\":1}\0\xff", 9);
  EnqueueOptions o;
  o.max_retry = 3;
  o.timeout = 90s;
  o.deadline = std::chrono::system_clock::now() + 1h;
  o.retention = 600s;
  auto t = Enqueue(q, "email:send", payload, o);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->state, TaskState::kPending);
  EXPECT_EQ(t->queue, q);
  EXPECT_EQ(t->id.size(), 36u);

  QueueKeys k(q);
  // Reads the stored hash back, so the checks below cover what Redis holds and not just what
  // Enqueue returned.
  auto fields = redis_->Command(tarven::Context::Background(), {"HGETALL", k.Task(t->id)});
  ASSERT_TRUE(fields);
  auto stored = DecodeTask(q, t->id, FieldsFromReply(*fields));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->type, "email:send");
  EXPECT_EQ(stored->payload, payload);
  EXPECT_EQ(stored->max_retry, 3);
  EXPECT_EQ(stored->retried, 0);
  EXPECT_EQ(stored->timeout, 90s);
  // Compared in milliseconds, because the system clock can be finer than that and the extra digits
  // need not survive storage.
  EXPECT_EQ(UnixMillis(*stored->deadline), UnixMillis(*o.deadline));
  EXPECT_EQ(stored->retention, 600s);
  EXPECT_EQ(stored->state, TaskState::kPending);
  // DecodeTask was handed the id and the queue, so its result cannot prove that they are stored;
  // these two checks read the fields directly.
  EXPECT_EQ(Field(q, t->id, "id"), t->id);
  EXPECT_EQ(Field(q, t->id, "queue"), q);

  auto pending = redis_->Command(tarven::Context::Background(), {"LRANGE", k.pending, "0", "-1"});
  ASSERT_EQ(pending->elements.size(), 1u);
  EXPECT_EQ(pending->elements[0].str, t->id);
  EXPECT_EQ(Integer({"SISMEMBER", std::string(kQueuesKey), q}), 1);
  EXPECT_EQ(Integer({"LLEN", k.notify}), 1) << "an enqueue leaves a wake-up token";

  EnqueueOptions plain;
  plain.queue = q;
  // Calls the client directly because the fixture's Enqueue would fill in a 30 s timeout and hide
  // the default of 0.
  auto defaults = client_->Enqueue(tarven::Context::Background(), "x", "", plain);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(Field(q, defaults->id, "max_retry"), "25");
  EXPECT_EQ(Field(q, defaults->id, "timeout"), "0");
}

TEST_F(EnqueueTest, ScheduledTasksWaitInTheScheduledSet) {
  const std::string q = NewQueue();
  QueueKeys k(q);
  const auto at = std::chrono::system_clock::now() + 1h;
  EnqueueOptions by_time;
  by_time.process_at = at;
  auto a = Enqueue(q, "x", "{}", by_time);
  EnqueueOptions by_delay;
  by_delay.process_in = 10min;
  auto b = Enqueue(q, "x", "{}", by_delay);
  EnqueueOptions past;
  past.process_at = std::chrono::system_clock::now() - 1h;
  auto c = Enqueue(q, "x", "{}", past);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->state, TaskState::kScheduled);
  EXPECT_EQ(b->state, TaskState::kScheduled);
  EXPECT_EQ(c->state, TaskState::kPending) << "a time in the past means now";
  // The score is the due time in Unix milliseconds, which Redis returns as text.
  EXPECT_EQ(redis_->Command(tarven::Context::Background(), {"ZSCORE", k.scheduled, a->id})->str,
            std::to_string(UnixMillis(at)));
  // The tasks with a future time and with a delay are here; the one with a past time went straight
  // to the pending list.
  EXPECT_EQ(Integer({"ZCARD", k.scheduled}), 2);
  EXPECT_EQ(Integer({"LLEN", k.pending}), 1);
  EXPECT_EQ(Field(q, a->id, "state"), "scheduled");
}

TEST_F(EnqueueTest, RefusesATakenIdAndALiveDuplicate) {
  const std::string q = NewQueue();
  EnqueueOptions with_id;
  with_id.task_id = "job-42";
  ASSERT_TRUE(Enqueue(q, "x", "{}", with_id));
  // The type differs, yet the call is refused: the id alone decides the conflict.
  auto again = Enqueue(q, "other", "{}", with_id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kTaskIdConflict));
  EXPECT_EQ(Field(q, "job-42", "type"), "x") << "the first task is untouched";

  EnqueueOptions unique;
  unique.unique_for = 1h;
  // The first task holds the uniqueness for an hour. The calls after the refused duplicate change
  // the payload, the type or the queue one at a time, and each change is enough to be accepted.
  // The last call repeats the first without unique_for and passes as well.
  auto first = Enqueue(q, "sync", "{\"a\":1}", unique);
  ASSERT_TRUE(first);
  auto dup = Enqueue(q, "sync", "{\"a\":1}", unique);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kDuplicateTask));
  // The refusal names the id of the task that is already there.
  EXPECT_NE(dup.error().message().find(first->id), std::string::npos);
  EXPECT_TRUE(Enqueue(q, "sync", "{\"a\":2}", unique)) << "another payload";
  EXPECT_TRUE(Enqueue(q, "sync2", "{\"a\":1}", unique)) << "another type";
  EXPECT_TRUE(Enqueue(NewQueue(), "sync", "{\"a\":1}", unique)) << "another queue";
  EXPECT_TRUE(Enqueue(q, "sync", "{\"a\":1}")) << "uniqueness is asked per task";
}

TEST_F(EnqueueTest, RefusesBadOptions) {
  const std::string q = NewQueue();
  // Starts from options that are valid for this queue and applies one change, so a refusal can be
  // traced to that change. The two type cases change nothing, as their fault is in the type
  // argument.
  auto with = [&](auto change) {
    EnqueueOptions o;
    o.queue = q;
    change(o);
    return o;
  };
  const std::tuple<const char*, std::string, EnqueueOptions, std::string> cases[] = {
      {"empty type", "", with([](auto&) {}), "enqueue: task type is empty"},
      {"blank type", "  ", with([](auto&) {}), "enqueue: task type is empty"},
      {"blank queue", "x", with([](auto& o) { o.queue = " "; }), "enqueue: queue name is empty"},
      {"negative retry", "x", with([](auto& o) { o.max_retry = -1; }),
       "enqueue: max retry is negative"},
      {"negative timeout", "x", with([](auto& o) { o.timeout = -1s; }),
       "enqueue: timeout is negative"},
      {"negative retention", "x", with([](auto& o) { o.retention = -1s; }),
       "enqueue: retention is negative"},
      {"negative unique", "x", with([](auto& o) { o.unique_for = -1s; }),
       "enqueue: unique period is negative"},
      {"both schedules", "x", with([](auto& o) {
         // Either schedule would be accepted alone; setting both is what is refused.
         o.process_at = std::chrono::system_clock::now();
         o.process_in = 1s;
       }),
       "enqueue: process_at and process_in are both set"},
      {"negative delay", "x", with([](auto& o) { o.process_in = -1s; }),
       "enqueue: process_in is negative"},
      {"blank id", "x", with([](auto& o) { o.task_id = " "; }), "enqueue: task ID is blank"},
  };
  for (const auto& [name, type, options, text] : cases) {
    SCOPED_TRACE(name);
    // Goes around the fixture's Enqueue, which overwrites the queue and would undo the blank queue
    // case.
    auto r = client_->Enqueue(tarven::Context::Background(), type, "{}", options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kInvalidTaskOption));
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(Integer({"EXISTS", QueueKeys(q).pending}), 0) << "nothing was written";
}

}  // namespace
}  // namespace taskq
