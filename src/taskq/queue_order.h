// The weighted queue table and the order in which a fetch tries the queues.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

namespace taskq {

struct QueueWeight {
  std::string name;
  int weight = 0;
};

// The entries with a positive weight and a name that is not blank, in name order; when none is
// left, the single queue "default" with weight 1.
std::vector<QueueWeight> NormalizeQueues(const std::map<std::string, int>& table);

// A fresh order for one fetch: the order of first appearance of the names in a uniformly shuffled
// list holding each name `weight` times. Drawn as the equivalent weighted sampling without
// replacement, so its cost does not grow with the weights.
std::vector<const QueueWeight*> DrawQueueOrder(const std::vector<QueueWeight>& queues,
                                               std::mt19937_64& rng);

}  // namespace taskq
