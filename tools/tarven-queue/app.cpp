/*
 * Runs one command line of the tool and turns its outcome into an exit status: 0 for success or
 * help, 2 for a usage error, 1 for any other failure. RunTool finds the command, parses its
 * options, checks the argument count and only then creates the session and runs it. Errors leave
 * through Fail as a message on the error stream.
 */
#include "app.h"

#include "commands.h"

namespace tarven::queue_cli {
namespace {

constexpr std::string_view kProgram = "tarven-queue";

void PrintOverview(std::ostream& out) {
  out << "Usage: " << kProgram << " COMMAND [ARGS] [--json]\n\n"
      << "Inspects and changes the task queues in Redis.\n\nCommands:\n";
  for (const Command& c : Commands()) {
    // Pads names to ten columns, so "list" gets six blanks. A name may have at most ten
    // characters: the unsigned subtraction would wrap for a longer one.
    out << "  " << c.name << std::string(10 - c.name.size(), ' ') << c.summary << '\n';
  }
  out << "  help      show this text, or help COMMAND for one command\n\n"
      << "--json prints JSON instead of tables. COMMAND --help shows a command's options.\n"
      << "Redis: TARVEN_REDIS_ADDRESS (host), TARVEN_REDIS_PORT (6379), TARVEN_REDIS_PASSWORD,\n"
      << "TARVEN_REDIS_DB (0); a cluster or sentinels: TARVEN_REDIS_MODE (single, cluster or\n"
      << "sentinel), TARVEN_REDIS_SEEDS (more host:port, comma-separated),\n"
      << "TARVEN_REDIS_FAILOVER_WAIT (20s), TARVEN_REDIS_SENTINEL_MASTER_NAME,\n"
      << "TARVEN_REDIS_SENTINEL_PASSWORD.\n";
}

void PrintCommandHelp(std::ostream& out, const Command& c) {
  out << "Usage: " << kProgram << ' ' << c.name << (c.synopsis.empty() ? "" : " ") << c.synopsis
      << " [--json]\n\n"
      << c.summary << '\n';
  if (!c.details.empty()) out << '\n' << c.details << '\n';
}

int Fail(std::ostream& err, const Error& error) {
  err << kProgram << ": " << error.message() << '\n';
  return error.Is(kUsageError) ? 2 : 1;
}

int Help(const std::vector<std::string>& topics, std::ostream& out, std::ostream& err) {
  if (topics.empty()) {
    PrintOverview(out);
    return 0;
  }
  const Command* command = FindCommand(topics[0]);
  if (command == nullptr || topics.size() > 1) {
    // Names the last topic, so "help list foo" complains about foo even though list exists.
    return Fail(err, UsageError("no help for \"" + topics.back() + "\""));
  }
  PrintCommandHelp(out, *command);
  return 0;
}

Status CheckArgumentCount(const Command& c, const CommandLine& line) {
  if (line.positional.size() == c.positional) return Ok();
  // Only the synopsis's first line is quoted, which keeps the message on one line; without a
  // newline, find gives npos and substr takes it all.
  return UsageError(std::string(c.name) + " takes " + std::to_string(c.positional) + " argument" +
                    (c.positional == 1 ? "" : "s") + ", got " +
                    std::to_string(line.positional.size()) + " (usage: " + std::string(kProgram) +
                    " " + std::string(c.name) + " " +
                    std::string(c.synopsis.substr(0, c.synopsis.find('\n'))) + ")");
}

}  // namespace

int RunTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const EnvLookup& env) {
  if (args.empty()) {
    // A bare call is a usage error, so the text goes to the error stream; "help" prints the same
    // text to out and returns 0.
    PrintOverview(err);
    return 2;
  }
  const std::string& name = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (name == "help" || name == "--help" || name == "-h") return Help(rest, out, err);
  const Command* command = FindCommand(name);
  if (command == nullptr) return Fail(err, UsageError("unknown command \"" + name + "\""));
  Result<CommandLine> line = ParseCommandLine(rest, command->value_options);
  if (!line) return Fail(err, line.error());
  // Comes before the count check, so that "list --help" works without its two arguments.
  if (line->help) {
    PrintCommandHelp(out, *command);
    return 0;
  }
  if (Status s = CheckArgumentCount(*command, *line); !s) return Fail(err, s.error());
  Session session(env);
  if (Status s = command->run(session, *line, out); !s) return Fail(err, s.error());
  return 0;
}

}  // namespace tarven::queue_cli
