// The single-server topology: one pool, no redirections and no retries beyond the pool's own.
#include <algorithm>

#include "redis/node_pool.h"
#include "redis/topology.h"

namespace tarven::redis::detail {
namespace {

// The address is parsed once, in the constructor, which cannot return an error. A failed parse
// therefore leaves pool_ null and stays in endpoint_, from which Run returns it on each call.
class SingleTopology final : public Topology {
 public:
  explicit SingleTopology(const Options& options) : endpoint_(ParseAddress(options.address)) {
    if (endpoint_) pool_ = std::make_unique<NodePool>(options, *endpoint_, false);
  }

  Result<std::vector<Reply>> Run(const Context& ctx,
                                 const std::vector<std::vector<std::string>>& commands,
                                 std::chrono::nanoseconds extra_read) override {
    if (!pool_) return endpoint_.error();
    return pool_->Run(ctx, commands, extra_read);
  }

  // Without a pool there is nothing to close, and Stats likewise answers with default figures.
  void Close() override {
    if (pool_) pool_->Close();
  }

  PoolStats Stats() override { return pool_ ? pool_->Stats() : PoolStats{}; }

 private:
  const Result<Endpoint> endpoint_;
  std::unique_ptr<NodePool> pool_;
};

}  // namespace

std::unique_ptr<Topology> NewSingleTopology(const Options& options) {
  return std::make_unique<SingleTopology>(options);
}

// Keeps the order and drops empty entries. Addresses are compared as plain text: "a:1" with seeds
// "b:1", "a:1" and "" gives "a:1", "b:1".
std::vector<std::string> StartAddresses(const Options& options) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  add(options.address);
  for (const auto& s : options.seeds)
    add(s);
  return out;
}

// Sums field by field, max_open included, so the total describes several pools as one.
PoolStats& operator+=(PoolStats& total, const PoolStats& more) {
  total.max_open += more.max_open;
  total.in_use += more.in_use;
  total.idle += more.idle;
  total.waits += more.waits;
  total.waited += more.waited;
  return total;
}

}  // namespace tarven::redis::detail
