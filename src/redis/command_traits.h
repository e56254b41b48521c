// What the client needs to know about a command without asking the server: which arguments are
// keys (to route it to the node of their hash slot), whether sending it twice is harmless (to
// send it again after a connection broke under it), and whether it acts on every node of a
// cluster. Internal to the redis module. Command names are matched without regard to case.
//
// Key positions are known for the commands this code base sends; any other command is taken to
// have its key in the first argument, and one that has none is sent to any node. A wrong guess
// costs one MOVED redirection, never a wrong result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarven::redis::detail {

// The arguments of the command that are keys; empty for a command without keys.
std::vector<std::string_view> CommandKeys(const std::vector<std::string>& args);

// True for commands that change nothing (reads) and for SCRIPT LOAD (loading the same script
// again gives the same SHA-1): sending them twice gives the caller the same answer as once.
// Every other write, EVALSHA, and a transaction holding any of them, is not resent.
bool Resendable(const std::vector<std::string>& args);

// How a keyless command is run on a cluster.
enum class Spread {
  kOneNode,      // any master answers for the cluster (PING, INFO, TIME, ...)
  kAnyMaster,    // every master, succeeding when one did (SCRIPT LOAD: the script is cached)
  kEveryMaster,  // every master, failing when one did (FLUSHALL, FLUSHDB, SCRIPT FLUSH)
};
Spread KeylessSpread(const std::vector<std::string>& args);

// The command's name in upper case.
std::string UpperName(std::string_view name);

}  // namespace tarven::redis::detail
