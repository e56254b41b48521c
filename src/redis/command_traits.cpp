/*
 * Decides from a command's name and arguments how it may be routed and retried. Names are matched
 * in upper case against fixed tables, with no state kept between calls. The cluster topology
 * hashes what CommandKeys returns to find the slot, and asks KeylessSpread which masters to use
 * only when a lone command yields no key. Resendable answers a separate question: whether sending
 * the command twice is harmless.
 */
#include "redis/command_traits.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

namespace tarven::redis::detail {
namespace {

// The match is exact and the tables are in upper case, so `name` must have gone through UpperName
// first.
template <size_t N>
bool OneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Commands whose arguments are not keys. Without its entry here, `ECHO hello` would reach the
// fallback of CommandKeys and be routed by the slot of "hello".
constexpr std::string_view kKeyless[] = {
    "PING",      "ECHO",      "INFO",     "TIME",    "DBSIZE",  "ROLE",     "SCRIPT",   "CLUSTER",
    "COMMAND",   "CONFIG",    "CLIENT",   "MULTI",   "EXEC",    "DISCARD",  "ASKING",   "READONLY",
    "READWRITE", "FLUSHALL",  "FLUSHDB",  "AUTH",    "SELECT",  "HELLO",    "WAIT",     "SCAN",
    "KEYS",      "RANDOMKEY", "LASTSAVE", "SLOWLOG", "PUBLISH", "FUNCTION", "SENTINEL", "UNWATCH",
    "QUIT",      "RESET",     "LATENCY",  "MEMORY"};

// Every argument after the name is a key.
constexpr std::string_view kAllKeys[] = {
    "DEL",    "UNLINK", "EXISTS",     "MGET",    "TOUCH",   "WATCH",       "SDIFF",
    "SINTER", "SUNION", "SDIFFSTORE", "PFCOUNT", "PFMERGE", "SINTERSTORE", "SUNIONSTORE"};

// The first two arguments are keys.
constexpr std::string_view kTwoKeys[] = {"RENAME", "RENAMENX", "RPOPLPUSH", "LMOVE",
                                         "BLMOVE", "SMOVE",    "COPY"};

// Every argument but the last (a time-out) is a key.
constexpr std::string_view kKeysThenTimeout[] = {"BLPOP", "BRPOP", "BZPOPMIN", "BZPOPMAX",
                                                 "BRPOPLPUSH"};

// A count of keys at argument 2, the keys after it (scripts and functions).
constexpr std::string_view kCountedKeys[] = {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL"};

// A name left out counts as a possible write, which costs a retry but never applies a write twice.
// MULTI, EXEC and DISCARD are listed so that they don't by themselves bar a transaction of reads
// from being sent again.
constexpr std::string_view kReadOnly[] = {"GET",           "MGET",      "EXISTS",
                                          "TYPE",          "TTL",       "PTTL",
                                          "STRLEN",        "GETRANGE",  "HGET",
                                          "HGETALL",       "HMGET",     "HEXISTS",
                                          "HLEN",          "HKEYS",     "HVALS",
                                          "HSCAN",         "HSTRLEN",   "LLEN",
                                          "LRANGE",        "LINDEX",    "LPOS",
                                          "SCARD",         "SMEMBERS",  "SISMEMBER",
                                          "SMISMEMBER",    "SSCAN",     "SRANDMEMBER",
                                          "ZCARD",         "ZCOUNT",    "ZRANGE",
                                          "ZRANGEBYSCORE", "ZREVRANGE", "ZREVRANGEBYSCORE",
                                          "ZSCORE",        "ZMSCORE",   "ZRANK",
                                          "ZREVRANK",      "ZSCAN",     "ZLEXCOUNT",
                                          "SCAN",          "KEYS",      "PING",
                                          "ECHO",          "INFO",      "TIME",
                                          "DBSIZE",        "ROLE",      "MULTI",
                                          "EXEC",          "DISCARD",   "PFCOUNT",
                                          "EXPIRETIME"};

// The views point into `args`, which must outlive them. `to` is exclusive and may lie past the
// end: `EVAL s 5 k1` asks for 3 to 8 and yields just k1.
std::vector<std::string_view> Slice(const std::vector<std::string>& args, size_t from, size_t to,
                                    size_t step = 1) {
  std::vector<std::string_view> keys;
  for (size_t i = from; i < to && i < args.size(); i += step)
    keys.push_back(args[i]);
  return keys;
}

// Yields 0, hence no counted keys, when the argument is missing, empty, negative, too large or has
// trailing text such as "2x".
size_t CountAt(const std::vector<std::string>& args, size_t index) {
  if (index >= args.size()) return 0;
  size_t n = 0;
  const std::string& text = args[index];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

std::string UpperName(std::string_view name) {
  std::string upper;
  upper.reserve(name.size());
  // The cast matters because toupper is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return upper;
}

std::vector<std::string_view> CommandKeys(const std::vector<std::string>& args) {
  // Also guards the uses of args[1] and args.size() - 1 below.
  if (args.size() < 2) return {};
  const std::string name = UpperName(args[0]);
  if (OneOf(name, kKeyless)) return {};
  if (OneOf(name, kAllKeys)) return Slice(args, 1, args.size());
  if (OneOf(name, kTwoKeys)) return Slice(args, 1, 3);
  if (OneOf(name, kKeysThenTimeout)) return Slice(args, 1, args.size() - 1);
  // `EVALSHA sha 2 a b v` takes 3 to 5: a and b, but not the argument v.
  if (OneOf(name, kCountedKeys)) return Slice(args, 3, 3 + CountAt(args, 2));
  // Keys and values alternate, so step 2 picks arguments 1, 3, 5 and so on.
  if (name == "MSET" || name == "MSETNX") return Slice(args, 1, args.size(), 2);
  // The destination is a key too and stands before the count: `ZUNIONSTORE d 2 a b WEIGHTS 1 2`
  // gives d, a, b and stops ahead of WEIGHTS.
  if (name == "ZUNIONSTORE" || name == "ZINTERSTORE" || name == "ZDIFFSTORE") {
    std::vector<std::string_view> keys = {args[1]};
    for (auto key : Slice(args, 3, 3 + CountAt(args, 2)))
      keys.push_back(key);
    return keys;
  }
  // Any name in no table, such as GET, SET or HSET, is taken to have its first argument as its one
  // key.
  return {args[1]};
}

bool Resendable(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string name = UpperName(args[0]);
  // Loading the same script again leaves the same result, while other subcommands, FLUSH among
  // them, are not repeated.
  if (name == "SCRIPT") return args.size() >= 2 && UpperName(args[1]) == "LOAD";
  return OneOf(name, kReadOnly);
}

// Looks at the name only, not at keys, so the answer has meaning just for a command already found
// to be keyless. An empty command gets kOneNode.
Spread KeylessSpread(const std::vector<std::string>& args) {
  const std::string name = args.empty() ? "" : UpperName(args[0]);
  if (name == "FLUSHALL" || name == "FLUSHDB") return Spread::kEveryMaster;
  if (name == "SCRIPT" && args.size() >= 2) {
    const std::string sub = UpperName(args[1]);
    if (sub == "LOAD") return Spread::kAnyMaster;
    if (sub == "FLUSH") return Spread::kEveryMaster;
  }
  return Spread::kOneNode;
}

}  // namespace tarven::redis::detail
