/*
 * Runs a script by its SHA-1 rather than its text, loading it on first use and again when the
 * server no longer holds it. Load stores the digest in sha_, which Run reuses; mu_ guards sha_ but
 * is not held during server calls.
 */
#include "redis/script.h"

namespace tarven::redis {

Result<std::string> Script::Load(Client& client, const Context& ctx) {
  auto reply = client.Command(ctx, {"SCRIPT", "LOAD", source_});
  if (!reply) return Error::Wrap(kRedisError, "redis SCRIPT LOAD", reply.error());
  std::lock_guard lock(mu_);
  sha_ = reply->str;
  return sha_;
}

Result<Reply> Script::Run(Client& client, const Context& ctx, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& then) {
  std::string sha;
  {
    std::lock_guard lock(mu_);
    sha = sha_;
  }
  if (sha.empty()) {
    auto loaded = Load(client, ctx);
    if (!loaded) return loaded.error();
    sha = *loaded;
  }
  std::vector<std::string> command;
  command.reserve(3 + keys.size() + args.size());
  command.push_back("EVALSHA");
  command.push_back(sha);
  // The key count tells the server where the keys end: key k and argument 5 give EVALSHA, sha, 1,
  // k, 5.
  command.push_back(std::to_string(keys.size()));
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  const auto send = [&]() -> Result<Reply> {
    auto replies = client.PipelineBySlot(ctx, {command}, then);
    if (!replies) return replies.error();
    Reply& reply = replies->front();
    if (reply.type == Reply::Type::kError) return Error(kReplyError, std::move(reply.str));
    return std::move(reply);
  };
  auto reply = send();
  // Only an error reply that starts with NOSCRIPT leads to a reload; other errors, transport
  // failures included, go straight to the caller.
  if (reply || !reply.error().IsExactly(kReplyError) ||
      reply.error().message().rfind("NOSCRIPT", 0) != 0) {
    return reply;
  }
  auto loaded = Load(client, ctx);
  if (!loaded) return loaded.error();
  command[1] = *loaded;
  return send();
}

}  // namespace tarven::redis
