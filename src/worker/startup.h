// Small pieces of the worker's start-up that are worth testing on their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "redis/client.h"
#include "taskq/server.h"

namespace tarven::worker {

// The shared Redis client's options from the redis section ("address:port", time-outs as set;
// zero time-outs keep the client's defaults; the mode, seeds and sentinel settings as set). The
// section must have passed Config::Validate.
redis::Options RedisOptions(const config::RedisConfig& cfg);

// The queue table as configured, as a JSON object of queue name to weight (keys sorted).
std::string QueuesJson(const std::map<std::string, int64_t>& queues);

// The names of the queues the server serves.
std::vector<std::string> QueueNames(const taskq::ServerConfig& served);

}  // namespace tarven::worker
