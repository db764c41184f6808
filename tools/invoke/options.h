// The local host's command line: what it asks for, read and checked before
// anything starts, so that a mistake is a usage error naming the option
// rather than an error report from the function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cloudfunction::invoke {

// Exit statuses of the command (also in kUsage and README's guide).
constexpr int kExitSuccess = 0;
constexpr int kExitErrorReport = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;
constexpr int kExitTimedOut = 4;
constexpr int kExitDied = 5;

// How long past its deadline a call may still answer before the host ends
// the function: time for a handler that stops at its deadline to reply.
constexpr std::chrono::milliseconds kDeadlineGrace{100};

struct Options {
  std::string executable;
  std::optional<uint16_t> port;       // --port: a function already running
  std::optional<uint16_t> servePort;  // --serve: the HTTP front (0: any free port)
  std::optional<std::string> event;   // EVENT or --event; none: read standard input
  std::chrono::nanoseconds deadline = std::chrono::seconds(5);
  std::string requestId;
  std::string traceId;
  std::optional<std::string> functionName;
  std::string functionVersion = "$LATEST";
  std::string ns;
  int32_t memory = 128;
  std::optional<int32_t> timeLimit;
  std::string clientContext;
  // --env-file lines and --env pairs, in the order given; a later one of the
  // same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> envJson;
  bool ping = false;
  bool pretty = false;
  bool quiet = false;
  long repeat = 0;
  long connections = 1;
};

// The help text.
extern const char* const kUsage;

// Reads the command line; prints the help and exits 0 for --help, prints
// the problem and exits with kExitUsage for a mistake.
Options parseOptions(int argc, char** argv);

// A duration such as "250ms", "3s", "1.5m" or "2" (seconds), up to 1000
// hours; nothing when the text is not one.
std::optional<std::chrono::nanoseconds> parseDuration(const std::string& text);

// The invocation's environment as the JSON text the request carries:
// --env-json as given, or the pairs of --env and --env-file as an object.
std::string environmentJson(const Options& o);

// A JSON string holding `text`.
std::string jsonString(const std::string& text);

}  // namespace cloudfunction::invoke
