// The shared client in cluster mode against a real local cluster of three masters with one
// replica each (node-timeout 1 s): slot routing, MOVED and ASK through a slot migration, scripts,
// and a master that hangs or is killed while its replica takes over.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "redis/client.h"
#include "redis/direct.h"
#include "redis/ha_options.h"
#include "redis/ha_servers.h"
#include "redis/script.h"
#include "redis/slot.h"

namespace tarven::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarven::testing::ClusterClientOptions;
using tarven::testing::Direct;
using tarven::testing::DirectPipeline;
using tarven::testing::RedisCluster;

// One line of CLUSTER NODES. Slot ranges include both ends. A default Node, with empty id and
// address, stands for "not found".
struct Node {
  std::string id, address;
  bool master = false, failed = false;
  std::vector<std::pair<int, int>> slots;
};

// Puts a failed call's message where the value would be, so a comparison with the expected text
// prints the cause instead of reading a missing reply.
std::string Text(const Result<Reply>& r) {
  return r ? r->str : "error: " + r.error().message();
}

// One cluster serves the whole suite and its keys are not deleted, so tests keep apart by hash
// tags such as {p}, {mig} and {killed}. A test that freezes or kills a node must bring it back and
// call WaitUntilHealthy before it ends, or the next one starts on a broken cluster.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = RedisCluster::Start(1000); }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override { ASSERT_NE(cluster_, nullptr) << "the local cluster did not start"; }

  static Options ClusterOptions() {
    Options o = ClusterClientOptions(*cluster_);
    o.dial_timeout = 300ms;
    o.read_timeout = 1s;
    // Longer than the 1 s node time-out, so a call can outlast the time until the replica is
    // promoted.
    o.failover_wait = 15s;
    return o;
  }

  // The cluster as the first live node that answers CLUSTER NODES sees it.
  static std::vector<Node> Nodes() {
    for (const auto& address : cluster_->nodes()) {
      auto r = Direct(address, {"CLUSTER", "NODES"});
      // A frozen or dead node does not answer, so the next one is asked. The view may lag behind
      // that of other nodes just after a change.
      if (!r) continue;
      std::vector<Node> nodes;
      std::istringstream lines(r->str);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        Node n;
        std::string addr, flags, skip;
        // The five skipped fields are the master's id, the ping and pong times, the epoch and the
        // link state. What is left of the line is slot ranges, which replicas do not have.
        f >> n.id >> addr >> flags >> skip >> skip >> skip >> skip >> skip;
        // Drops the cluster bus port: "host:7000@17000" becomes "host:7000".
        n.address = addr.substr(0, addr.find('@'));
        n.master = flags.find("master") != std::string::npos;
        // Matches both "fail" and "fail?", so a node that is merely suspected counts as failed
        // too.
        n.failed = flags.find("fail") != std::string::npos;
        for (std::string range; f >> range;) {
          if (range[0] == '[') continue;  // a slot being migrated
          const auto dash = range.find('-');
          // "0-5460" gives (0, 5460). A single slot such as "7" has no dash: substr then takes the
          // whole text and the pair is (7, 7).
          const int first = std::stoi(range.substr(0, dash));
          n.slots.emplace_back(
              first, dash == std::string::npos ? first : std::stoi(range.substr(dash + 1)));
        }
        nodes.push_back(std::move(n));
      }
      return nodes;
    }
    return {};
  }

  // Asks the cluster anew on each call, so the answer follows a failover or a migration. If no
  // healthy master holds the slot, the result has an empty address.
  static Node MasterOf(int slot) {
    for (const Node& n : Nodes()) {
      for (auto [first, last] : n.slots) {
        if (n.master && !n.failed && slot >= first && slot <= last) return n;
      }
    }
    return {};
  }

  // Waits until every node that is up agrees that the cluster is whole again.
  static void WaitUntilHealthy() {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      bool ok = true;
      for (const auto& address : cluster_->nodes()) {
        auto info = Direct(address, {"CLUSTER", "INFO"});
        // A listed node that gives no answer counts as unhealthy, so this also waits for a thawed
        // or restarted node to respond.
        ok = ok && info && info->str.find("cluster_state:ok") != std::string::npos;
      }
      auto nodes = Nodes();
      // The state can be ok while an old master is still flagged as failed, because its replica
      // already serves the slots. Waiting for the flags to clear means that node has rejoined.
      for (const Node& n : nodes)
        ok = ok && !n.failed;
      if (ok) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the cluster did not become healthy again";
  }

  static inline std::unique_ptr<RedisCluster> cluster_;
};

TEST_F(ClusterTest, SlotsAgreeWithTheClusterAndKeysLandOnTheirSlotsMaster) {
  // Slots that CLUSTER KEYSLOT of a real server gives for these keys.
  const std::pair<std::string, int> known[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"tq:{critical}:pending", 8090},
      {"tq:{default}:t:1", 5718},
      {"{user1000}.following", 3443},
      {"task:lock:req-1", 3132},
      {"", 0},
      {"a", 15495},
      {"tq:servers", 2475},
      {"tq:queues", 14465},
  };
  Client client(ClusterOptions());
  // The deadline is fixed here once, so the 20 s cover the calls of the whole test, not each one.
  const auto ctx = Context::Background().WithTimeout(20s);
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (const auto& [key, slot] : known) {
    EXPECT_EQ(KeySlot(key), slot) << key;
    keys.push_back(key);
  }
  // The fixed seed gives the same keys in each run. Where i is divisible by 3 the key ends in
  // "{t}", and since only the tag is hashed, those 34 keys share one slot.
  for (int i = 0; i < 100; ++i)
    keys.push_back("k:" + std::to_string(rng()) + (i % 3 ? "" : "{t}"));
  for (const auto& key : keys) {
    auto slot = client.Command(ctx, {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(slot) << slot.error().message();
    EXPECT_EQ(slot->integer, KeySlot(key)) << key;
  }

  std::set<std::string> masters_used;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "route:" + std::to_string(i);
    ASSERT_TRUE(client.Command(ctx, {"SET", key, "v" + std::to_string(i)})) << key;
    const Node owner = MasterOf(KeySlot(key));
    masters_used.insert(owner.address);
    // Read from the owner directly, past the client. A node that does not own the slot would
    // answer MOVED, so getting the value shows where the key is stored.
    EXPECT_EQ(Text(Direct(owner.address, {"GET", key})), "v" + std::to_string(i)) << key;
  }
  EXPECT_EQ(masters_used.size(), 3u) << "forty keys spread over all three masters";
  EXPECT_TRUE(client.Ping(ctx).ok());
}

TEST_F(ClusterTest, PipelinesAndTransactionsOnOneSlotRunAndCrossSlotOnesAreRefusedUnsent) {
  Client client(ClusterOptions());
  const auto ctx = Context::Background().WithTimeout(20s);
  auto replies = client.Pipeline(ctx, {{"SET", "{p}a", "1"}, {"INCR", "{p}n"}, {"GET", "{p}a"}});
  ASSERT_TRUE(replies) << replies.error().message();
  EXPECT_EQ((*replies)[1].integer, 1);
  EXPECT_EQ((*replies)[2].str, "1");

  // MULTI and EXEC carry no key, so the slot must come from the commands between them. The last
  // reply is EXEC's, with one element for each queued command; {p}n was 1 after the pipeline
  // above, so its INCR gives 2.
  auto tx = client.Pipeline(ctx, {{"MULTI"}, {"SET", "{p}b", "2"}, {"INCR", "{p}n"}, {"EXEC"}});
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_EQ(tx->back().elements.size(), 2u);
  EXPECT_EQ(tx->back().elements[1].integer, 2);

  // The refusals below mean something only if the two keys are in different slots.
  ASSERT_NE(KeySlot("x1"), KeySlot("x2"));
  for (const auto& commands : std::vector<std::vector<std::vector<std::string>>>{
           {{"SET", "x1", "1"}, {"SET", "x2", "2"}},
           {{"MULTI"}, {"SET", "x1", "1"}, {"SET", "x2", "2"}, {"EXEC"}},
       }) {
    // Refused by the client as a whole, before sending: the first SET alone would have been valid,
    // yet x1 must still be missing afterwards.
    auto refused = client.Pipeline(ctx, commands);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("different hash slots"), std::string::npos)
        << refused.error().message();
  }
  auto del = client.Command(ctx, {"DEL", "x1", "x2"});
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().message().find("\"x1\" (slot"), std::string::npos) << del.error().message();
  EXPECT_TRUE(Direct(MasterOf(KeySlot("x1")).address, {"GET", "x1"})->is_nil()) << "nothing sent";

  // SCRIPT LOAD names no key, so no single node is the right one. It must reach each master,
  // because a script later runs on whichever owns its key.
  auto sha = client.Command(ctx, {"SCRIPT", "LOAD", "return 'loaded everywhere'"});
  ASSERT_TRUE(sha) << sha.error().message();
  for (const Node& n : Nodes()) {
    if (!n.master) continue;
    auto exists = Direct(n.address, {"SCRIPT", "EXISTS", sha->str});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->elements.at(0).integer, 1) << n.address;
  }

  ASSERT_TRUE(client.Close().ok());
  const auto closed_at = Clock::now();
  // The options allow 15 s of waiting for a failover. Failing within 1 s shows that a closed
  // client is not mistaken for a lost master.
  EXPECT_FALSE(client.Command(ctx, {"GET", "{p}a"})) << "a closed client sends nothing";
  EXPECT_LT(Clock::now() - closed_at, 1s) << "and does not wait for a failover";
}

// Commands of three masters in one call: each master's share goes to it, the replies come back in
// the commands' order; a master that hangs fails its share alone.
TEST_F(ClusterTest, PipelineBySlotSendsEachShareToItsMasterAndAHungOneFailsAlone) {
  Options o = ClusterOptions();
  o.read_timeout = 300ms;
  Client client(o);
  std::vector<std::string> keys;  // one per master
  std::set<std::string> masters;
  // Tries tags until three different masters are covered: insert reports true only for an address
  // not seen yet, so a key is kept just once per master.
  for (int i = 0; keys.size() < 3; ++i) {
    const std::string key = "{share" + std::to_string(i) + "}n";
    if (masters.insert(MasterOf(KeySlot(key)).address).second) keys.push_back(key);
  }
  // keys[0] comes first and last, so its master gets two commands that are not neighbours. Their
  // replies, 1 and 2, must go back to places 0 and 3.
  const std::vector<std::vector<std::string>> incr = {
      {"INCR", keys[0]}, {"INCR", keys[1]}, {"INCR", keys[2]}, {"INCR", keys[0]}};
  // The PING is the tail, sent after each master's share; its replies do not show up among the
  // four.
  auto replies = client.PipelineBySlot(Context::Background().WithTimeout(5s), incr, {"PING"});
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), 4u) << "the tail's replies are dropped";
  EXPECT_EQ((*replies)[0].integer, 1);
  EXPECT_EQ((*replies)[1].integer, 1);
  EXPECT_EQ((*replies)[2].integer, 1);
  EXPECT_EQ((*replies)[3].integer, 2);

  const std::string hung = MasterOf(KeySlot(keys[1])).address;
  cluster_->Freeze(hung);  // shorter than the node time-out: no failover
  std::vector<std::optional<Error>> failures;
  // With a failures vector the call as a whole succeeds, and each command has its own entry, empty
  // if it went well.
  replies = client.PipelineBySlot(Context::Background().WithTimeout(5s), incr, {}, &failures);
  cluster_->Thaw(hung);
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_FALSE(failures[0] || failures[2] || failures[3]);
  ASSERT_TRUE(failures[1]);
  EXPECT_TRUE(failures[1]->Is(kRedisTimeout)) << failures[1]->message();
  // The first call left the counters at 2, 1 and 1. Now keys[2] goes to 2 and keys[0] to 3 and
  // then 4, so the other shares ran exactly once despite the hung master.
  EXPECT_EQ((*replies)[2].integer, 2);
  EXPECT_EQ((*replies)[3].integer, 4);
  WaitUntilHealthy();
}

TEST_F(ClusterTest, FollowsAskDuringASlotMigrationAndMovedAfterIt) {
  Client client(ClusterOptions());
  const auto ctx = Context::Background().WithTimeout(20s);
  const std::string key = "{mig}old";
  const int slot = KeySlot(key);
  const Node from = MasterOf(slot);
  Node to;
  for (const Node& n : Nodes()) {
    if (n.master && !n.failed && n.id != from.id) to = n;
  }
  ASSERT_FALSE(to.id.empty());
  ASSERT_TRUE(client.Command(ctx, {"SET", key, "v1"}));  // the client now knows the slot's owner

  const std::string s = std::to_string(slot);
  // The target is prepared first. Once the source is migrating it redirects missing keys with ASK,
  // and a target not yet importing would send the client straight back.
  ASSERT_EQ(Text(Direct(to.address, {"CLUSTER", "SETSLOT", s, "IMPORTING", from.id})), "OK");
  ASSERT_EQ(Text(Direct(from.address, {"CLUSTER", "SETSLOT", s, "MIGRATING", to.id})), "OK");

  // A key the old owner lacks is asked of the importing node.
  ASSERT_TRUE(client.Command(ctx, {"SET", "{mig}new", "n"}));
  // An importing node serves the slot only right after ASKING, which holds for one command, so
  // both go on the same connection.
  auto on_to = DirectPipeline(to.address, {{"ASKING"}, {"GET", "{mig}new"}});
  ASSERT_TRUE(on_to);
  EXPECT_EQ((*on_to)[1].str, "n");
  // A pipeline half on each side: only the refused command goes again.
  auto mixed = client.Pipeline(ctx, {{"GET", key}, {"SET", "{mig}new2", "m"}, {"GET", "{mig}new"}});
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ((*mixed)[0].str, "v1");
  EXPECT_EQ((*mixed)[1].str, "OK");
  EXPECT_EQ((*mixed)[2].str, "n");

  const std::string to_port = to.address.substr(to.address.rfind(':') + 1);
  // Moves the key itself while the slot still belongs to the source. Until the owner changes
  // below, the client must be sent over by ASK each time.
  ASSERT_EQ(
      Text(Direct(from.address, {"MIGRATE", "127.0.0.1", to_port, "", "0", "5000", "KEYS", key})),
      "OK");
  EXPECT_EQ(Text(client.Command(ctx, {"GET", key})), "v1") << "moved key found through ASK";

  // The new owner learns of it first; otherwise the source could answer MOVED to a node that does
  // not yet claim the slot.
  for (const std::string& address : {to.address, from.address}) {
    ASSERT_EQ(Text(Direct(address, {"CLUSTER", "SETSLOT", s, "NODE", to.id})), "OK");
  }
  for (const Node& n : Nodes()) {
    if (n.master && n.id != to.id && n.id != from.id) {
      (void)Direct(n.address, {"CLUSTER", "SETSLOT", s, "NODE", to.id});
    }
  }
  // Clears the counters, so that the figures read below cover just the three GETs that follow.
  ASSERT_EQ(Text(Direct(from.address, {"CONFIG", "RESETSTAT"})), "OK");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Text(client.Command(ctx, {"GET", key})), "v1");
  auto stats = Direct(from.address, {"INFO", "commandstats"});
  ASSERT_TRUE(stats);
  // A redirected command counts as rejected, not as a call. Of the three GETs the first meets
  // MOVED at the old owner and the other two go elsewhere, hence calls=0 and rejected_calls=1.
  EXPECT_NE(stats->str.find("cmdstat_get:calls=0,"), std::string::npos) << stats->str;
  EXPECT_NE(stats->str.find("rejected_calls=1,"), std::string::npos)
      << "one MOVED, then the client goes to the new owner at once: " << stats->str;
}

TEST_F(ClusterTest, ScriptsRunOnTheirKeysNodeAndAreLoadedAgainAfterAFlush) {
  Client client(ClusterOptions());
  const auto ctx = Context::Background().WithTimeout(20s);
  Script incr("return redis.call('INCR', KEYS[1])");
  auto first = incr.Run(client, ctx, {"{scr}n"}, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->integer, 1);
  // Only the master that runs the script forgets it, so the second Run must load it there again.
  // The counter at 2 shows that the failed attempt did not increment it.
  ASSERT_EQ(Text(Direct(MasterOf(KeySlot("{scr}n")).address, {"SCRIPT", "FLUSH"})), "OK");
  auto second = incr.Run(client, ctx, {"{scr}n"}, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->integer, 2);

  Script two("return redis.call('MSET', KEYS[1], 1, KEYS[2], 2)");
  auto refused = two.Run(client, ctx, {"x1", "x2"}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("different hash slots"), std::string::npos);
}

TEST_F(ClusterTest, AHungMasterIsReplacedReadsAreRetriedAndAWriteThatMayHaveRunIsNot) {
  Options o = ClusterOptions();
  o.read_timeout = 300ms;
  Client client(o);
  const std::string key = "{frozen}n";
  const Node master = MasterOf(KeySlot(key));
  // Opens a connection and teaches the client the slot's owner before the freeze, so the INCR goes
  // out to the hung master.
  ASSERT_TRUE(client.Command(Context::Background().WithTimeout(5s), {"GET", key}));

  cluster_->Freeze(master.address);
  const auto frozen_at = Clock::now();
  // Ends at the 300 ms read time-out, well before the context's 10 s. The client cannot know
  // whether the write ran, so it reports the time-out.
  auto incr = client.Command(Context::Background().WithTimeout(10s), {"INCR", key});
  ASSERT_FALSE(incr) << "the INCR reached the hung master and may run there: not sent again";
  EXPECT_TRUE(incr.error().Is(kRedisTimeout)) << incr.error().message();

  // A read can be repeated without harm, so this call keeps trying until the promoted replica
  // answers.
  auto get = client.Command(Context::Background().WithTimeout(15s), {"GET", key});
  const auto stall = Clock::now() - frozen_at;
  // Thawed before the assertions, so a failing one does not leave the node frozen for the next
  // test.
  cluster_->Thaw(master.address);
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_TRUE(get->is_nil()) << "the promoted replica never saw the INCR: it was sent once";
  EXPECT_NE(MasterOf(KeySlot(key)).id, master.id);
  EXPECT_LT(stall, 10s);
  std::printf(
      "hung master: reads resumed on the promoted replica after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));
  WaitUntilHealthy();
}

TEST_F(ClusterTest, WritesResumeWithinSecondsAfterAMasterIsKilled) {
  Client client(ClusterOptions());
  const std::string key = "{killed}seq";
  const Node master = MasterOf(KeySlot(key));
  int next = 0;
  for (; next < 50; ++next) {
    ASSERT_TRUE(client.Command(Context::Background().WithTimeout(5s),
                               {"RPUSH", key, std::to_string(next)}));
  }
  // Replication is asynchronous: wait until the replica has every write before the kill (WAIT
  // goes with a key of the slot, so to its master).
  auto synced = client.Pipeline(Context::Background().WithTimeout(5s),
                                {{"LLEN", key}, {"WAIT", "1", "2000"}});
  ASSERT_TRUE(synced);
  // WAIT returns how many replicas have confirmed the writes. Unless it is 1, the kill could lose
  // entries and the count at the end would be wrong.
  ASSERT_EQ((*synced)[1].integer, 1);

  const auto killed_at = Clock::now();
  cluster_->Kill(master.address);
  // Reads next by reference and does not advance it, so a second attempt sends the same number and
  // the list keeps its sequence.
  auto push = [&] {
    return client.Command(Context::Background().WithTimeout(15s),
                          {"RPUSH", key, std::to_string(next)});
  };
  auto resumed = push();
  if (!resumed) {
    // Sent on an idle connection before the master's end reached it: the write may have run as
    // far as the client can tell, so it is not sent again. Here it cannot have; send it again.
    EXPECT_TRUE(resumed.error().Is(kRedisError)) << resumed.error().message();
    resumed = push();
  }
  ++next;
  // Taken after the second attempt, if there was one, so the time covers the whole gap in writes.
  const auto stall = Clock::now() - killed_at;
  ASSERT_TRUE(resumed) << resumed.error().message();
  for (int i = 0; i < 20; ++i, ++next) {
    ASSERT_TRUE(client.Command(Context::Background().WithTimeout(5s),
                               {"RPUSH", key, std::to_string(next)}));
  }
  auto all = client.Command(Context::Background().WithTimeout(5s), {"LRANGE", key, "0", "-1"});
  ASSERT_TRUE(all);
  // 50 writes before the kill, 1 across it and 20 after make 71, numbered 0 to 70. Matching each
  // element to its index below rules out gaps, repeats and wrong order.
  ASSERT_EQ(all->elements.size(), static_cast<size_t>(next)) << "every acknowledged write is kept";
  for (int i = 0; i < next; ++i)
    EXPECT_EQ(all->elements[i].str, std::to_string(i));
  EXPECT_LT(stall, 10s);
  std::printf(
      "killed master: writes resumed on the promoted replica after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));

  // Gives the cluster back its sixth node; without it the promoted master would have no replica to
  // take over in a later test.
  ASSERT_TRUE(cluster_->Restart(master.address));
  WaitUntilHealthy();
}

}  // namespace
}  // namespace tarven::redis
