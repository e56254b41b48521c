// The shared client in sentinel mode against a real master, its replica and three sentinels
// (down-after 1 s): the master is found through the sentinels, a failover (asked for, or after a
// kill -9) is followed within seconds, and no write goes to the old master once it was left.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "redis/client.h"
#include "redis/direct.h"
#include "redis/ha_options.h"
#include "redis/ha_servers.h"

namespace tarven::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarven::testing::Direct;
using tarven::testing::SentinelClientOptions;
using tarven::testing::SentinelSet;

std::string RoleOf(const std::string& address) {
  auto role = Direct(address, {"ROLE"});
  return role && !role->elements.empty() ? role->elements[0].str : "down";
}

long long Ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class SentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = SentinelSet::Start();
    ASSERT_NE(set_, nullptr) << "the local sentinel set did not start";
  }

  Options SentinelOptions() const {
    Options o = SentinelClientOptions(*set_);
    o.dial_timeout = 300ms;
    o.read_timeout = 1s;
    o.failover_wait = 15s;
    o.sentinel_check_interval = 200ms;
    return o;
  }

  // The master the sentinels name, once all three agree on `address`.
  bool SentinelsName(const std::string& address) const {
    for (const auto& s : set_->sentinels()) {
      auto r = Direct(s, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", set_->master_name()});
      if (!r || r->elements.size() != 2 ||
          r->elements[0].str + ":" + r->elements[1].str != address) {
        return false;
      }
    }
    return true;
  }

  // Writes 0, 1, 2, ... to a list until `done` says stop.
  struct Write {
    int value;
    Clock::time_point started, finished;
  };
  struct Writes {
    std::vector<Write> acknowledged;
    Clock::duration longest{};
    int failed = 0;
  };
  static Writes WriteUntil(Client& client, const std::function<bool()>& done) {
    Writes w;
    for (int i = 0; !done(); ++i) {
      const auto start = Clock::now();
      auto r = client.Command(Context::Background().WithTimeout(15s),
                              {"RPUSH", "seq", std::to_string(i)});
      w.longest = std::max(w.longest, Clock::now() - start);
      if (r) {
        w.acknowledged.push_back({i, start, Clock::now()});
      } else {
        ++w.failed;
      }
    }
    return w;
  }

  // Every write acknowledged that started after `since` is in the list on `master`, which the
  // old master has copied once it was made a replica (so a write it took is gone). Returns how
  // many earlier acknowledged writes were lost.
  static size_t ExpectKeptSince(const std::string& master, const Writes& w,
                                Clock::time_point since) {
    auto list = Direct(master, {"LRANGE", "seq", "0", "-1"});
    EXPECT_TRUE(list);
    if (!list) return 0;
    std::set<std::string> kept;
    for (const auto& e : list->elements)
      kept.insert(e.str);
    size_t lost_before = 0, checked = 0;
    for (const Write& write : w.acknowledged) {
      const bool found = kept.count(std::to_string(write.value)) == 1;
      if (write.started >= since) {
        ++checked;
        EXPECT_TRUE(found) << "write " << write.value << " started after the switch and is lost";
      } else if (!found) {
        ++lost_before;
      }
    }
    EXPECT_GT(checked, 10u) << "writes went on after the switch";
    return lost_before;
  }

  // Waits until the old master has been made a replica and has copied the new master.
  void WaitUntilReplicaOf(const std::string& old_master) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto info = Direct(old_master, {"INFO", "replication"});
      if (info && info->str.find("master_link_status:up") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << old_master << " did not become a replica";
  }

  std::unique_ptr<SentinelSet> set_;
};

TEST_F(SentinelTest, FindsTheMasterAndFollowsAFailoverAskedOfTheSentinels) {
  Options o = SentinelOptions();
  o.pool_size = 1;  // the writes below are one at a time; a wait is made on purpose
  Client client(o);
  ASSERT_TRUE(client.Ping(Context::Background().WithTimeout(5s)).ok());
  ASSERT_TRUE(client.Command(Context::Background().WithTimeout(5s), {"SET", "k", "v"}));
  EXPECT_EQ(Direct(set_->first_master(), {"GET", "k"})->str, "v") << "written to the master";
  // One checkout that waits on the old master's pool, which the failover replaces.
  std::thread holder([&] {
    (void)client.BlockingCommand(Context::Background(), 1s, {"BLPOP", "empty", "1"});
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client.Ping(Context::Background().WithTimeout(5s)).ok());
  holder.join();
  const PoolStats waited_before = client.Stats();
  ASSERT_GE(waited_before.waits, 1);

  const std::string old_master = set_->first_master(), new_master = set_->first_replica();
  ASSERT_TRUE(Direct(set_->sentinels()[1], {"SENTINEL", "FAILOVER", set_->master_name()}));
  const auto asked_at = Clock::now();
  std::optional<Clock::time_point> switched_at;
  Writes w = WriteUntil(client, [&] {
    if (!switched_at && SentinelsName(new_master)) switched_at = Clock::now();
    return switched_at && Clock::now() - *switched_at > 3s && RoleOf(old_master) == "slave";
  });
  ASSERT_TRUE(switched_at) << "the sentinels never switched";
  WaitUntilReplicaOf(old_master);
  EXPECT_EQ(w.failed, 0);
  EXPECT_EQ(RoleOf(new_master), "master");
  const size_t lost = ExpectKeptSince(new_master, w, *switched_at + 500ms);
  // The metrics page counts waits that only grow: the old master's pool is not forgotten.
  const PoolStats waited_after = client.Stats();
  EXPECT_GE(waited_after.waits, waited_before.waits);
  EXPECT_GE(waited_after.waited, waited_before.waited);
  ASSERT_TRUE(client.Close().ok());
  const auto closed_at = Clock::now();
  EXPECT_FALSE(client.Command(Context::Background().WithTimeout(5s), {"GET", "k"}));
  EXPECT_LT(Clock::now() - closed_at, 1s) << "a closed client fails at once";
  std::printf(
      "asked failover: sentinels switched after %lld ms; longest write %lld ms; "
      "%zu of %zu acknowledged writes lost before the switch\n",
      Ms(*switched_at - asked_at), Ms(w.longest), lost, w.acknowledged.size());
}

TEST_F(SentinelTest, FollowsAFailoverAfterTheMasterIsKilledAndNeverWritesToItWhenItReturns) {
  Client client(SentinelOptions());
  const std::string old_master = set_->first_master(), new_master = set_->first_replica();
  ASSERT_TRUE(client.Command(Context::Background().WithTimeout(5s), {"RPUSH", "seq", "-1"}));

  const auto killed_at = Clock::now();
  set_->Kill(old_master);
  std::optional<Clock::time_point> switched_at, restarted_at;
  Writes w = WriteUntil(client, [&] {
    if (!switched_at && SentinelsName(new_master)) switched_at = Clock::now();
    // Back with its old data and still calling itself a master, until the sentinels see it.
    if (switched_at && !restarted_at && set_->Restart(old_master)) restarted_at = Clock::now();
    return restarted_at && Clock::now() - *restarted_at > 3s && RoleOf(old_master) == "slave";
  });
  ASSERT_TRUE(switched_at) << "the sentinels never switched";
  ASSERT_TRUE(restarted_at) << "the old master did not start again";
  WaitUntilReplicaOf(old_master);
  // At most the write sent just as the master died, on a connection that had not yet seen its
  // end, fails (it may have run, as far as the client can tell); every later one waits.
  EXPECT_LE(w.failed, 1) << "calls waited for the new master instead of failing";
  ExpectKeptSince(new_master, w, killed_at);
  ASSERT_FALSE(w.acknowledged.empty());
  const Clock::duration stall = w.acknowledged.front().finished - killed_at;
  EXPECT_LT(stall, 10s);
  std::printf(
      "killed master: sentinels switched after %lld ms; the first write after the kill "
      "returned after %lld ms\n",
      Ms(*switched_at - killed_at), Ms(stall));
}

// While the background check holds the discovery, asking sentinels that do not answer (a second
// each), a call that needs the master ends at its own deadline instead of waiting for that answer.
TEST_F(SentinelTest, ACallWaitingForAnotherDiscoveryEndsAtItsDeadline) {
  Client client(SentinelOptions());
  ASSERT_TRUE(client.Ping(Context::Background().WithTimeout(5s)).ok());
  for (const auto& s : set_->sentinels())
    set_->Freeze(s);
  set_->Kill(set_->first_master());  // calls fail there and ask the sentinels again
  std::this_thread::sleep_for(500ms);
  // Several calls, so that some fall while the check is under way and not between two checks.
  Clock::duration longest{};
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(client.Ping(Context::Background().WithTimeout(300ms)).ok());
    longest = std::max(longest, Clock::now() - start);
  }
  for (const auto& s : set_->sentinels())
    set_->Thaw(s);
  EXPECT_LT(longest, 1s) << "a call waited for the background check";
}

}  // namespace
}  // namespace tarven::redis
