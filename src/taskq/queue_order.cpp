/*
 * Cleans the configured queue table and draws a weighted random order of its queues for each
 * fetch.
 */
#include "taskq/queue_order.h"

#include "taskq/client.h"

namespace taskq {

std::vector<QueueWeight> NormalizeQueues(const std::map<std::string, int>& table) {
  std::vector<QueueWeight> out;
  for (const auto& [name, weight] : table) {
    if (weight > 0 && !IsBlank(name)) out.push_back({name, weight});
  }
  if (out.empty()) out.push_back({"default", 1});
  return out;
}

// With weights 6, 3 and 1 a pick of 7 passes the first queue, leaving 1, and takes the second; the
// next draw is out of 7. Weights must be positive, and the pointers returned are valid only while
// queues is unchanged.
std::vector<const QueueWeight*> DrawQueueOrder(const std::vector<QueueWeight>& queues,
                                               std::mt19937_64& rng) {
  std::vector<const QueueWeight*> left;
  int64_t total = 0;
  for (const auto& q : queues) {
    left.push_back(&q);
    total += q.weight;
  }
  std::vector<const QueueWeight*> order;
  order.reserve(left.size());
  while (left.size() > 1) {
    int64_t pick = std::uniform_int_distribution<int64_t>(0, total - 1)(rng);
    size_t i = 0;
    while (pick >= left[i]->weight) {
      pick -= left[i]->weight;
      ++i;
    }
    order.push_back(left[i]);
    total -= left[i]->weight;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
  }
  order.insert(order.end(), left.begin(), left.end());
  return order;
}

}  // namespace taskq
