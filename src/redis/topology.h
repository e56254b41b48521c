// Where the client sends each call: the three ways of reaching Redis that Options::mode names.
// Internal to the redis module; Client owns one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pool_stats.h"
#include "redis/client.h"

namespace tarven::redis::detail {

class Topology {
 public:
  virtual ~Topology() = default;
  // Runs the commands as Client::Pipeline does (one reply per command); `extra_read` lengthens
  // the read time-out for a blocking command.
  virtual Result<std::vector<Reply>> Run(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& commands,
                                         std::chrono::nanoseconds extra_read) = 0;
  // Closes the idle connections; later calls fail.
  virtual void Close() = 0;
  // The figures of the pools that carry the calls, summed (the sentinels' own are left out).
  virtual PoolStats Stats() = 0;
};

// One server at options.address.
std::unique_ptr<Topology> NewSingleTopology(const Options& options);
// A cluster reached through options.address and options.seeds.
std::unique_ptr<Topology> NewClusterTopology(const Options& options);
// The master that the sentinels at options.address and options.seeds name.
std::unique_ptr<Topology> NewSentinelTopology(const Options& options);

// `total` with the figures of `more` added.
PoolStats& operator+=(PoolStats& total, const PoolStats& more);

// options.address followed by options.seeds, without repeats.
std::vector<std::string> StartAddresses(const Options& options);

}  // namespace tarven::redis::detail
