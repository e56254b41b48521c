// The queue under Sentinel (a master, its replica, three sentinels; failure detection 1 s): a
// worker process (test_worker) in sentinel mode runs every task of a drain at least once while
// the master is killed and the sentinels promote its replica.
#include "redis/ha_options.h"
#include "taskq/worker_process.h"

namespace taskq {
namespace {

using tarven::testing::SentinelSet;

class SentinelQueueTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    set_ = SentinelSet::Start();
    ASSERT_NE(set_, nullptr) << "the sentinel set did not start";
    const auto o = tarven::testing::SentinelClientOptions(*set_);
    Connect(o,
            {"mode=sentinel", "address=" + o.address, "seeds=" + testing::CommaList(o.seeds),
             "master=" + o.sentinel_master},
            set_->dir());
  }

  std::unique_ptr<SentinelSet> set_;
};

TEST_F(SentinelQueueTest, EveryTaskRunsAtLeastOnceWhenTheMasterIsKilledDuringADrain) {
  DrainThroughAKill(3000, [&] { set_->Kill(set_->first_master()); });
}

}  // namespace
}  // namespace taskq
