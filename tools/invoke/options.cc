/*
 * Turns the command line into a checked Options value and renders the invocation's environment as
 * JSON. parseOptions reads the arguments once from left to right, checking values as it meets
 * them, and afterwards settles the positional arguments and the conflicts between options, which
 * can be judged only when all are known. A mistake goes to usageError, which ends the process, so
 * a caller of parseOptions never sees a half-checked result. Variables from --env and --env-file
 * gather in one list in the order given, and environmentJson later relies on that order to let the
 * last value win.
 */
#include "options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace json = cloudfunction::json;

namespace cloudfunction::invoke {

// Printed as it stands by --help. It repeats facts that the code holds elsewhere, such as the
// limits, the defaults and the exit statuses, so a change to one of those needs a change here too.
const char* const kUsage = R"(usage: invoke [options] EXECUTABLE [EVENT]
       invoke [options] --port PORT [EVENT]
       invoke [options] --serve PORT EXECUTABLE

Starts the function EXECUTABLE on a free loopback port (or connects to the
function listening on 127.0.0.1:PORT), sends it one Invoke with the JSON
EVENT and prints the reply payload, alone, on standard output. An error
report goes to standard error and makes the exit status 1. The function's
own standard output and error go to standard error, and so does one summary
line after the call: its duration and the function's peak memory against
--memory. A call that runs past its deadline (and 100 ms of grace) is timed
out: the function process is ended.

With --serve, answers HTTP on 127.0.0.1:PORT instead (0: any free port,
printed at start): a POST to any path sends its body as the event and gets
200 with the payload as application/json, or an error status with a JSON
report {"message","type","stackTrace","shouldExit"}: 500 when the function
replied with an error report, 502 when it died or could not be started, 504
when the call timed out. The function stays warm and serves requests side by
side; it is replaced when a report says it should exit, when it dies or when
a call times out, once the other calls it runs have answered. Bodies of any
content type up to 64 MiB are taken (413 beyond); a request's head and body
must arrive within 10 s of its first byte, plus 1 s per MiB (408); a malformed request gets
400 with a report saying why. Request headers: X-Invoke-Deadline (a
duration, as --deadline) and X-Request-Id. A request naming another host
than 127.0.0.1 or localhost, or sent by a web page of another origin, gets
403. One access-log line per request goes to standard error. Ctrl-C
(SIGINT) or SIGTERM stops the server and the function.

options:
  --port PORT              use the function already listening on 127.0.0.1:PORT
  --serve PORT             the HTTP front on 127.0.0.1:PORT (see above)
  --event FILE             read the event from FILE (- for standard input);
                           without EVENT or --event it is read from standard input
  --deadline DURATION      time each call has (default 5s): 250ms, 3s, 1.5m
  --request-id ID          RequestId (default: invoke-PID-N)
  --trace-id ID            TraceId: travels in the request only; the runtime does
                           not hand it to the handler
  --function-name NAME     FunctionName (default: the executable's file name)
  --function-version V     FunctionVersion (default: $LATEST)
  --namespace NS           Namespace
  --memory MB              MemoryLimitInMb and FUNCTION_MEMORY_SIZE (default 128);
                           the summary line compares the peak memory with it
  --time-limit MS          TimeLimitInMs (default: the deadline)
  --client-context JSON    ClientContext, as JSON text (checked here first)
  --env NAME=VALUE         a variable of the invocation's environment (repeatable)
  --env-file FILE          variables from FILE: NAME=VALUE lines, the value taken
                           as it stands; blank lines and lines starting with #
                           are skipped; --env after it overrides
  --env-json JSON          the invocation's environment as a JSON object of texts
                           (checked here first; not with --env or --env-file)
  --pretty                 print the payload indented (with --serve: the body)
  --quiet                  leave out the summary line (with --serve: the access log)
  --ping                   send a Ping and print its round trip instead
  --repeat N               send N Invokes and print calls/s and round-trip
                           percentiles (the function's standard output is dropped)
  --connections C          spread --repeat over C connections (default 1)
  -h, --help               this text

exit status:
  0  the call succeeded (with --serve: stopped by SIGINT or SIGTERM)
  1  the reply carries an error report
  2  usage: an unknown option, a bad value, an unreadable --event or
     --env-file, --env-json or --client-context that is not what the runtime
     reads
  3  the function could not be started or reached (with --serve: nor the
     port listened on), or the call failed on the wire
  4  the call ran past its deadline; the function process was ended
  5  the function died during the call (its crash report, when it sent one,
     is printed first)
)";

namespace {

// Never returns, so the parsing code can go on after a failed check without a fallback value.
// std::exit does not destroy the locals of the functions it leaves.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "invoke: " << message << "\n(invoke --help shows the options)\n";
  std::exit(kExitUsage);
}

// Lowers the first letter so that the text fits after a colon: "No such file or directory" becomes
// "no such file or directory". The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string systemText(int err) {
  std::string out = std::strerror(err);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Accepts a decimal number only if it is the whole text and lies within min and max, both
// included. The callers narrow the result to smaller types and rely on that range.
long parseNumber(const std::string& text, const std::string& option, long min, long max) {
  char* end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so an old value would
  // otherwise look like a failure.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test: strtol then stops at the terminating NUL and returns 0, which
  // would pass for a number. For "12x" it stops at the x, and the text is refused.
  if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
    usageError(option + " wants a number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not \"" + text + "\"");
  return value;
}

// The whole of a file, or of standard input for "-".
std::string readFileOrStdin(const std::string& path, const std::string& option) {
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) usageError(option + ": cannot read " + path + ": " + systemText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal during the read is no failure, so the read is tried again; any other error ends the
    // command instead of passing off a part of the file as the whole.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usageError(option + ": cannot read " + path + ": " + systemText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // Descriptor 0 was not opened here and stays open.
  if (fd != 0) ::close(fd);
  return data;
}

// A variable the process environment can hold: a name without '=' and
// neither part holding a NUL.
void checkVariable(const std::string& where, const std::string& name, const std::string& value) {
  if (name.empty()) usageError(where + ": a variable needs a name");
  // The options that take NAME=VALUE split at the first '=', so their names cannot hold one; this
  // test matters for the keys of --env-json, which can be any text.
  if (name.find('=') != std::string::npos)
    usageError(where + ": the variable name \"" + name + "\" holds '='");
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    usageError(where + ": the variable " + name + " holds a NUL character");
}

// Appends to the list and replaces nothing, so a file and the --env options around it keep their
// order on the command line.
void readEnvFile(const std::string& path, std::vector<std::pair<std::string, std::string>>& env) {
  std::istringstream lines(readFileOrStdin(path, "--env-file"));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Skipped lines are counted too, so that the number in a message matches the line in the file.
    ++number;
    // getline removes the newline only; in a file with CRLF line ends the carriage return would
    // become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string where = "--env-file " + path + ":" + std::to_string(number);
    // The first '=' divides the line, so the value may hold more of them: "A=b=c" sets A to "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) usageError(where + ": wants NAME=VALUE, not \"" + line + "\"");
    checkVariable(where, line.substr(0, eq), line.substr(eq + 1));
    env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
}

// The checks the runtime makes when the call arrives, made here first so
// that a mistake names the option; the names it sets.
std::vector<std::string> checkEnvJson(const std::string& text) {
  std::optional<std::map<std::string, std::string>> env;
  if (errors::Error err = json::Unmarshal(text, env)) usageError("--env-json: " + err->Error());
  std::vector<std::string> names;
  // JSON that decodes to no object at all is accepted and sets no names.
  if (!env) return names;
  for (const auto& [name, value] : *env) {
    checkVariable("--env-json", name, value);
    names.push_back(name);
  }
  return names;
}

// The variables the function reads once, when it starts (the runtime's
// settings.cc, log.cc and entry.cc): set by an invocation's environment
// they change nothing, so invoke says how to set them instead.
struct StartUpVariable {
  std::string_view name;
  // Printed after a semicolon as the end of the note, so it is worded as a clause without a
  // capital or a full stop.
  std::string_view instead;
};
// The notes come out in the order of this table, whatever the order of the options.
constexpr StartUpVariable kStartUpVariables[] = {
    {"_LAMBDA_SERVER_PORT", "invoke chooses the port itself"},
    {"FUNCTION_NAME", "give --function-name instead"},
    {"FUNCTION_VERSION", "give --function-version instead"},
    {"FUNCTION_MEMORY_SIZE", "give --memory instead"},
    {"CLOUDFUNCTION_LOG_FORMAT", "set it in invoke's own environment, which the function inherits"},
    {"CLOUDFUNCTION_LOG_LEVEL", "set it in invoke's own environment, which the function inherits"},
};

// Only a note: the variable stays in the environment and parsing goes on. Walking the table and
// not the names means that a name set twice in one file is noted once.
void noteStartUpVariables(const std::string& option, const std::vector<std::string>& names) {
  for (const StartUpVariable& v : kStartUpVariables) {
    if (std::find(names.begin(), names.end(), v.name) == names.end()) continue;
    std::cerr << "invoke: " << option << " " << v.name << ": the function reads " << v.name
              << " once, when it starts, so the invocation's environment does not change it; "
              << v.instead << "\n";
  }
}

// The decoded value is dropped. Decoding serves only to find an error early, and the option keeps
// the text as the user wrote it.
void checkClientContext(const std::string& text) {
  functioncontext::ClientContext context;
  if (errors::Error err = json::Unmarshal(text, context))
    usageError("--client-context: " + err->Error());
}

}  // namespace

// Reads a decimal number and an optional unit; nothing is returned for what it cannot read or for
// more than 1000 hours. A sign is not among the accepted characters, so "-1s" has no leading
// digits and is refused.
std::optional<std::chrono::nanoseconds> parseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
  std::string unit = text.substr(digits);
  // No unit means seconds, and 0 marks an unknown unit. "250ms" becomes 250 * 1e6 = 250,000,000
  // ns, and "1.5m" becomes 1.5 * 60e9 = 90,000,000,000 ns, or 90 s.
  double scale = unit == "ms" ? 1e6 : unit == "s" || unit.empty() ? 1e9 : unit == "m" ? 60e9 : 0;
  if (digits == 0 || scale == 0) return std::nullopt;
  std::string number = text.substr(0, digits);
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  // The loop above lets several dots through; strtod stops at the second one in "1.2.3", which is
  // caught here. The bound of 3.6e15 ns must be tested before the conversion below, since
  // converting a double that does not fit the integer type is undefined.
  if (*end != '\0' || value * scale > 3600e9 * 1000) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<long long>(value * scale));
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and
  // would be taken for control characters below.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The text of --env-json is used exactly as given. With no variables the result is empty text and
// not "{}", so the two cases stay apart.
std::string environmentJson(const Options& o) {
  if (o.envJson) return *o.envJson;
  if (o.env.empty()) return "";
  // One entry per name, the last value given, in the order names first came.
  std::vector<std::pair<std::string, std::string>> unique;
  for (const auto& [name, value] : o.env) {
    bool found = false;
    for (auto& [seen, kept] : unique)
      if (seen == name) {
        // The new value takes the place of the old one and the position stays: A=1, B=2, A=3 gives
        // {"A":"3","B":"2"}.
        kept = value;
        found = true;
      }
    if (!found) unique.emplace_back(name, value);
  }
  std::string out = "{";
  for (size_t i = 0; i < unique.size(); ++i) {
    if (i > 0) out += ",";
    out += jsonString(unique[i].first) + ":" + jsonString(unique[i].second);
  }
  return out + "}";
}

// Applies the options in the order given, so a repeated one such as --deadline keeps its last
// value. Checks that involve more than one option wait until the loop is done, which makes them
// independent of the order of the arguments.
Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  std::optional<std::string> eventFile;
  bool envPairs = false;
  bool requestIdGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so a value may start
    // with a dash, as in "--event -". Each call uses up one argument, so a branch must call it
    // just once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(kExitSuccess);
    } else if (arg == "--port") {
      o.port = static_cast<uint16_t>(parseNumber(value(), arg, 1, 65535));
    } else if (arg == "--serve") {
      // Zero is allowed here, unlike for --port, because it asks for any free port.
      o.servePort = static_cast<uint16_t>(parseNumber(value(), arg, 0, 65535));
    } else if (arg == "--event") {
      if (eventFile) usageError("give --event once");
      // Only the path is kept for now; the file is read after the conflicts are checked.
      eventFile = value();
    } else if (arg == "--deadline") {
      std::string text = value();
      std::optional<std::chrono::nanoseconds> d = parseDuration(text);
      if (!d)
        usageError(
            "--deadline wants a duration such as 250ms, 3s or 1.5m (at most 1000 hours), "
            "not \"" +
            text + "\"");
      o.deadline = *d;
    } else if (arg == "--request-id") {
      o.requestId = value();
      // Recorded apart from the text, so that an empty id with --serve is still noticed as given.
      requestIdGiven = true;
    } else if (arg == "--trace-id") {
      o.traceId = value();
    } else if (arg == "--function-name") {
      o.functionName = value();
    } else if (arg == "--function-version") {
      o.functionVersion = value();
    } else if (arg == "--namespace") {
      o.ns = value();
    } else if (arg == "--memory") {
      o.memory = static_cast<int32_t>(parseNumber(value(), arg, 0, INT32_MAX));
    } else if (arg == "--time-limit") {
      o.timeLimit = static_cast<int32_t>(parseNumber(value(), arg, 0, INT32_MAX));
    } else if (arg == "--client-context") {
      o.clientContext = value();
      // Empty text is kept without a check, as is an empty --env-json below.
      if (!o.clientContext.empty()) checkClientContext(o.clientContext);
    } else if (arg == "--env") {
      std::string pair = value();
      size_t eq = pair.find('=');
      if (eq == std::string::npos) usageError("--env wants NAME=VALUE, not \"" + pair + "\"");
      checkVariable("--env " + pair, pair.substr(0, eq), pair.substr(eq + 1));
      o.env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      noteStartUpVariables(arg, {o.env.back().first});
      envPairs = true;
    } else if (arg == "--env-file") {
      // Marks where this file's variables begin, so that the notes cover them alone and do not
      // repeat those for earlier options.
      const size_t before = o.env.size();
      readEnvFile(value(), o.env);
      std::vector<std::string> names;
      for (size_t k = before; k < o.env.size(); ++k) names.push_back(o.env[k].first);
      noteStartUpVariables(arg, names);
      // Set even when the file held no variables, so that combining it with --env-json is refused
      // whatever the file contains.
      envPairs = true;
    } else if (arg == "--env-json") {
      o.envJson = value();
      if (!o.envJson->empty()) noteStartUpVariables(arg, checkEnvJson(*o.envJson));
    } else if (arg == "--ping") {
      o.ping = true;
    } else if (arg == "--pretty") {
      o.pretty = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--repeat") {
      o.repeat = parseNumber(value(), arg, 1, 100000000);
    } else if (arg == "--connections") {
      o.connections = parseNumber(value(), arg, 1, 10000);
    } else if (arg == "--") {
      // Everything after "--" is positional, which allows an EXECUTABLE or EVENT that begins with
      // two dashes.
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      // Only two dashes make an unknown option; "-5" falls through to the positional arguments,
      // where it can be the EVENT.
      usageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  size_t next = 0;
  // Tests whether the option was given and not its value, so port 0 counts as serving too.
  if (o.servePort) {
    if (o.port) usageError("--serve starts the function itself: give EXECUTABLE, not --port");
    if (o.ping || o.repeat > 0) usageError("--serve answers HTTP: not with --ping or --repeat");
    if (requestIdGiven)
      usageError("--serve gives each request its own id: send the X-Request-Id header instead");
  }
  // With --port the function is already running, so the first positional argument is the EVENT;
  // otherwise it is the EXECUTABLE, and next moves on to the EVENT.
  if (!o.port) {
    if (positional.empty()) usageError("name the function EXECUTABLE, or give --port");
    o.executable = positional[next++];
  }
  if (next < positional.size()) {
    if (o.servePort)
      usageError("--serve takes each event from a request, not \"" + positional[next] + "\"");
    if (eventFile) usageError("give EVENT or --event, not both");
    o.event = positional[next++];
  }
  if (next < positional.size()) usageError("unexpected argument \"" + positional[next] + "\"");
  // Read only now, so that giving both EVENT and "--event -" is refused at once instead of after
  // waiting for standard input.
  if (eventFile) {
    if (o.servePort) usageError("--serve takes each event from a request, not --event");
    o.event = readFileOrStdin(*eventFile, "--event");
  }
  // The two forms are not merged: environmentJson would return the JSON text and leave out the
  // pairs.
  if (envPairs && o.envJson) usageError("give --env and --env-file, or --env-json, not both");
  return o;
}

}  // namespace cloudfunction::invoke
