// One exchange call against the shared Redis: the attempts it ends are fenced one by one, whatever
// else the call carries, and the tasks it takes come in queue order with their own tokens.
#include "taskq/broker.h"

#include "taskq/fixture.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using testing::QueueTest;
using Clock = std::chrono::system_clock;

// Drives Broker::Exchange directly, with no server or handler in between. Take puts tasks on the
// queue and claims them under made-up tokens, End sends outcomes for those attempts, and the tests
// then read the task hashes, the active set and the day counters straight from Redis. Broker, keys
// and token counter belong to the fixture object, so each test starts anew on its own queue. Take
// comes before End, since an ending is accepted for a task that is in active and whose stored
// lease equals the token given.
class BrokerTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // The base SetUp may return before it has connected, and control still comes back here, so the
    // pointer is checked before it is dereferenced.
    if (!redis_) return;
    broker_ = std::make_unique<Broker>(*redis_);
    keys_ = std::make_unique<QueueKeys>(NewQueue());
  }

  // Enqueues `n` tasks and takes them, each with its own token; returns the tasks taken.
  std::vector<Dequeued> Take(int n, std::chrono::nanoseconds lease = 30s) {
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(Enqueue(keys_->queue, "t", std::to_string(i)));
      // The counter belongs to the fixture, not to the call, so two Take calls in one test never
      // share a token: Take(1) twice gives token-0 and then token-1.
      tokens.push_back("token-" + std::to_string(next_token_++));
    }
    auto r =
        broker_->Exchange(Context::Background(), {ExchangeRequest{keys_.get(), {}, tokens}}, lease);
    EXPECT_TRUE(r) << r.error().message();
    // A failed call yields an empty vector, so callers assert the size before they index into it.
    return r ? std::move(r->front().taken) : std::vector<Dequeued>{};
  }

  // Sends the endings in one request without tokens, so nothing new is taken. The flags come back
  // by position, one per ending. With `expired_before` set, a matching token is not enough: the
  // lease must also have run out before that time.
  std::vector<bool> End(const std::vector<Ending>& endings,
                        std::optional<SysTime> expired_before = std::nullopt) {
    auto r = broker_->Exchange(Context::Background(), {ExchangeRequest{keys_.get(), endings, {}}},
                               30s, expired_before);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->front().ended : std::vector<bool>{};
  }

  std::string State(const std::string& id) { return Field(keys_->queue, id, "state"); }
  int64_t Counter(const std::string& name) {
    auto r = redis_->Command(Context::Background(),
                             {"GET", keys_->prefix + name + ":" + UtcDay(Clock::now())});
    // A counter nobody has created yet gives a nil reply and reads as 0; so does a failed command.
    return r && !r->is_nil() ? std::stoll(r->str) : 0;
  }

  // Members of the derived class are destroyed before those of the base, so the broker goes before
  // the client it was built on.
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<QueueKeys> keys_;
  int next_token_ = 0;
};

// Only outcomes other than kDone and kRequeue carry an error text, which the tests later find as
// "boom" in last_error.
Finish As(Outcome o) {
  return Finish{
      o, o == Outcome::kDone || o == Outcome::kRequeue ? "" : "boom", Clock::now() + 1h, {}};
}

// Six endings for five tasks travel in one call. The repeated ending of t[0] is refused at index 4
// because index 0 already ended that attempt, and t[4] behind it still goes through.
TEST_F(BrokerTest, EachEndingInOneCallIsFencedByItsOwnToken) {
  auto t = Take(5);
  ASSERT_EQ(t.size(), 5u);
  const std::vector<Ending> endings = {
      {t[0].id, t[0].token, As(Outcome::kDone)},    {t[1].id, "not-its-token", As(Outcome::kDone)},
      {t[2].id, t[2].token, As(Outcome::kRetry)},   {t[3].id, t[3].token, As(Outcome::kArchive)},
      {t[0].id, t[0].token, As(Outcome::kDone)},  // the same attempt once more
      {t[4].id, t[4].token, As(Outcome::kRequeue)},
  };
  EXPECT_EQ(End(endings), (std::vector<bool>{true, false, true, true, false, true}));

  EXPECT_EQ(Integer({"EXISTS", keys_->Task(t[0].id)}), 0) << "done and not kept";
  EXPECT_EQ(State(t[1].id), "active") << "a stale token changes nothing";
  // The hash still holds the token that Take handed out, so the rightful holder can end this task
  // later, as the last check does.
  EXPECT_EQ(Field(keys_->queue, t[1].id, "lease"), t[1].token);
  EXPECT_EQ(State(t[2].id), "retry");
  EXPECT_EQ(Field(keys_->queue, t[2].id, "retried"), "1");
  EXPECT_EQ(State(t[3].id), "archived");
  EXPECT_EQ(Field(keys_->queue, t[3].id, "last_error"), "boom");
  EXPECT_EQ(State(t[4].id), "pending");
  EXPECT_EQ(Integer({"ZCARD", keys_->active}), 1) << "only the stale one is still running";
  // Of the four accepted endings, done, retry and archive count as processed, which gives 3; retry
  // and archive also count as failed, which gives 2.
  EXPECT_EQ(Counter("processed"), 3) << "requeue counts nothing";
  EXPECT_EQ(Counter("failed"), 2);

  // The ended attempts' tokens hold nothing any more, in any order.
  EXPECT_EQ(
      End({{t[3].id, t[3].token, As(Outcome::kDone)}, {t[1].id, t[1].token, As(Outcome::kDone)}}),
      (std::vector<bool>{false, true}));
}

// The hash's token alone is no fence: an id no longer in active (its lease was recovered) is not
// ended, whether it comes alone in the call or beside others.
TEST_F(BrokerTest, AnAttemptMissingFromActiveIsNotEnded) {
  auto t = Take(3);
  ASSERT_EQ(t.size(), 3u);
  // Removing the ids by hand leaves each hash with its state and its lease token, so a refusal
  // below can come only from the missing entry in active.
  for (const Dequeued& d : t)
    ASSERT_EQ(Integer({"ZREM", keys_->active, d.id}), 1);
  EXPECT_EQ(End({{t[0].id, t[0].token, As(Outcome::kDone)}}), (std::vector<bool>{false}));
  EXPECT_EQ(
      End({{t[1].id, t[1].token, As(Outcome::kDone)}, {t[2].id, t[2].token, As(Outcome::kDone)}}),
      (std::vector<bool>{false, false}));
  for (const Dequeued& d : t)
    EXPECT_EQ(State(d.id), "active");
  EXPECT_EQ(Counter("processed"), 0);
}

// A day's counters expire: the call that creates one sets its expiry, later calls keep it.
TEST_F(BrokerTest, DayCountersExpire) {
  auto t = Take(2);
  ASSERT_EQ(t.size(), 2u);
  const std::string processed = keys_->prefix + "processed:" + UtcDay(Clock::now());
  const std::string failed = keys_->prefix + "failed:" + UtcDay(Clock::now());
  // Two separate calls: the first creates both counters and the second raises them to 2, so the
  // TTL check below sees keys that went through both cases.
  ASSERT_EQ(End({{t[0].id, t[0].token, As(Outcome::kArchive)}}), (std::vector<bool>{true}));
  ASSERT_EQ(End({{t[1].id, t[1].token, As(Outcome::kRetry)}}), (std::vector<bool>{true}));
  EXPECT_EQ(Counter("processed"), 2);
  EXPECT_EQ(Counter("failed"), 2);
  for (const std::string& key : {processed, failed}) {
    const int64_t ttl = Integer({"TTL", key});
    // TTL replies -1 for a key without an expiry, which fails this lower bound. The 60 s of slack
    // cover the time the test itself takes.
    EXPECT_GT(ttl, std::chrono::seconds(kCounterTtl).count() - 60) << key;
    EXPECT_LE(ttl, std::chrono::seconds(kCounterTtl).count()) << key;
  }
}

// Both endings carry the right token, so the cutoff alone decides: after the 20 ms sleep the 1 ms
// lease is over and the 30 s lease is not. The cutoff must be read after the sleep, or the short
// lease might not lie before it.
TEST_F(BrokerTest, RecoveryEndsOnlyLeasesThatRanOutBeforeItsCutoff) {
  auto lapsed = Take(1, 1ms);
  auto held = Take(1, 30s);
  ASSERT_EQ(lapsed.size(), 1u);
  ASSERT_EQ(held.size(), 1u);
  std::this_thread::sleep_for(20ms);
  const auto cutoff = Clock::now();
  EXPECT_EQ(End({{held[0].id, held[0].token, As(Outcome::kRetry)},
                 {lapsed[0].id, lapsed[0].token, As(Outcome::kRetry)}},
                cutoff),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(State(held[0].id), "active");
  EXPECT_EQ(State(lapsed[0].id), "retry");
}

TEST_F(BrokerTest, TasksAreTakenInQueueOrderEachWithItsToken) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Enqueue(keys_->queue, "t", "p" + std::to_string(i)));
  // Five tokens are offered for three tasks: a, b and c go to p0, p1 and p2, while d and e stay
  // unused.
  const std::vector<std::string> tokens = {"a", "b", "c", "d", "e"};
  auto r =
      broker_->Exchange(Context::Background(), {ExchangeRequest{keys_.get(), {}, tokens}}, 30s);
  ASSERT_TRUE(r) << r.error().message();
  const auto& taken = r->front().taken;
  ASSERT_EQ(taken.size(), 3u) << "fewer than asked: the queue is empty";
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_TRUE(taken[i].fields);
    EXPECT_EQ(taken[i].fields->at("payload"), "p" + std::to_string(i)) << "first in, first out";
    EXPECT_EQ(taken[i].token, tokens[i]);
    EXPECT_EQ(Field(keys_->queue, taken[i].id, "lease"), tokens[i]);
    EXPECT_EQ(State(taken[i].id), "active");
  }
  // Taking moves the id from the pending list to the active sorted set. Redis drops a list that
  // becomes empty, and LLEN of a missing key is 0.
  EXPECT_EQ(Integer({"ZCARD", keys_->active}), 3);
  EXPECT_EQ(Integer({"LLEN", keys_->pending}), 0);
}

}  // namespace
}  // namespace taskq
