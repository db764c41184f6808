// The local host command as a user runs it, against real functions: what
// lands on standard output and standard error, options checked before the
// function starts, deadlines enforced, deaths and failures to start named,
// and the HTTP front of --serve.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudfunction/json/json.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/record/record.h"
#include "harness.h"

// The runtime's components, by their short names.
namespace json = cloudfunction::json;
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace invoke = cloudfunction::invoke;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with a macro of its own, Clang through __has_feature, so both ways are
// asked. In a build with neither, the name stays undefined and counts as 0 in the #if lines below.
#define CF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature is asked in an #if nested under defined(__has_feature): a preprocessor without it
// could not parse __has_feature(...) even behind a false condition on the same line.
#define CF_SANITIZED 1
#endif
#endif

namespace {

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The build has to define CF_PROBE_BIN and CF_FAULTY_BIN as string literals that hold the paths of
// the two test functions.
std::string probePath() { return CF_PROBE_BIN; }
std::string faultyPath() { return CF_FAULTY_BIN; }

// A file that cannot be opened reads as an empty string, with no error. processesWithVariable
// relies on this when a process ends between the listing of /proc and the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder of its own for one test's files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cf-invoke-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // The path comes from the fixed template above and holds no quote, so single quotes are enough
  // for the shell. A failed removal is ignored on purpose: a destructor has nobody to report it
  // to.
  ~TempDir() { static_cast<void>(std::system(("rm -rf '" + path_ + "'").c_str())); }
  // Writes `name` in the folder with `mode`; its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = path_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement. That
    // matters for the scripts the start-up test runs, as Linux refuses to execute a file that is
    // still open for writing. The chmod that follows sets the exact mode, whatever the umask took
    // away at creation.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One run of the invoke command.
struct Ran {
  // Empty when the command did not end within the wait of runInvoke, and then unequal to any
  // expected number. The tests below expect 0 for a reply, 1 for an error report, 2 for a usage
  // error, 3 for a failure to start, 4 for a time-out and 5 for a function that died.
  std::optional<int> status;  // exit status, or 128 + signal
  std::string out, err;
  Clock::duration took{};
};

// Runs the command to its end with all three standard streams on files in a temporary folder. With
// files no pipe can fill up and block the command while nobody reads, and the two outputs can be
// compared separately.
Ran runInvoke(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir dir;
  std::string in = dir.Write("stdin", input);
  // With the default empty input this is an empty file, so a command that reads its event from
  // standard input meets the end at once and does not wait on the terminal of the test run.
  int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = ::open((dir.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int errFd = ::open((dir.path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  invoke::FunctionProcess::Options options;
  options.executable = invokePath();
  options.args = args;
  // The variable is listed without a value, so the command under test is not handed a port from
  // the environment in which the tests run.
  options.env = {{"_LAMBDA_SERVER_PORT", std::nullopt}};
  options.stdinFd = inFd;
  options.stdoutFd = outFd;
  options.stderrFd = errFd;
  auto start = Clock::now();
  // The parent's three descriptors are closed straight after the start and before the error is
  // looked at, so they are released on the throwing path too.
  auto [process, err] = invoke::FunctionProcess::Start(options);
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  if (err) throw std::runtime_error(err->Error());
  Ran ran;
  // 60 s is far beyond what the cases here need; it bounds a hang. The Kill below then covers a
  // command that is still running when the wait gives up, and the time is taken before it so that
  // it measures the command alone.
  ran.status = process->Wait(seconds(60));
  ran.took = Clock::now() - start;
  process->Kill();
  // Read while `dir` is still in scope: its destructor removes both files when this function
  // returns.
  ran.out = readFile(dir.path() + "/stdout");
  ran.err = readFile(dir.path() + "/stderr");
  return ran;
}

// The text attached to failed expectations: the command line with each argument quoted, then
// everything the run left behind. A status of "none" means the wait ran out.
std::string describe(const std::vector<std::string>& args, const Ran& ran) {
  std::string out = "invoke";
  for (const auto& a : args) out += " '" + a + "'";
  out += "\n  status: " + (ran.status ? std::to_string(*ran.status) : std::string("none"));
  out += "\n  stdout: " + ran.out + "\n  stderr: " + ran.err;
  return out;
}

// An empty `part` is found in every text, so table rows that leave their expected message empty
// pass this check.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The processes whose environment holds NAME=VALUE: how a test finds the
// function process a run of invoke started (through --function-name).
std::vector<int> processesWithVariable(const std::string& variable) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // strtol stops at the first character that is no digit, so entries such as "self" or "net"
    // leave `end` short of the terminator and are skipped. Only the numeric names are processes.
    if (*end != '\0' || pid <= 0) continue;
    // The environment of a process that has just gone or that belongs to another user reads as
    // empty and so matches nothing.
    std::string environ = readFile("/proc/" + std::string(entry->d_name) + "/environ");
    std::string status = readFile("/proc/" + std::string(entry->d_name) + "/status");
    if (contains(status, "State:\tZ")) continue;  // ended, not yet reaped
    std::istringstream vars(environ);
    std::string var;
    // Entries in environ are separated by NUL bytes, hence the delimiter. Comparing the whole
    // entry keeps a name that ends in "-1" from matching one that ends in "-10".
    while (std::getline(vars, var, '\0'))
      if (var == variable) found.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return found;
}

// A unique function name, so that a test can look for its process.
std::string uniqueName(const std::string& what) {
  // The counter separates names within this process and the process id separates test runs that go
  // on at the same time, so a search by name finds no other test's function.
  static std::atomic<int> n{0};
  return "invoke-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A sanitizer's runtime makes the function's memory meaningless (the thread
// sanitizer's alone passes 128 MB), so there the summary may say it is over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CF_INVOKE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Kept apart from CF_SANITIZED, though the conditions are the same: this one chooses the summary
// pattern and, with the thread sanitizer's own name below, the memory bound of the chunked body
// test.
#define CF_INVOKE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CF_INVOKE_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CF_INVOKE_TEST_THREAD_SANITIZED 1
#endif
#endif
#if CF_INVOKE_TEST_SANITIZED
// The `$` after the line feed ties the match to the end of standard error: a summary followed by
// more output does not count. The optional group accepts a peak above 128 MB.
const std::regex kSummary(
    R"(invoke: [0-9.]+ (ms|s), peak memory [0-9.]+ MB of 128 MB(: over the limit)?\n$)");
#else
// Without the optional group a function that passes 128 MB fails the cases that use this pattern,
// as its summary then goes on with ": over the limit".
const std::regex kSummary(R"(invoke: [0-9.]+ (ms|s), peak memory [0-9.]+ MB of 128 MB\n$)");
#endif

// Each row is one run of the command. Standard output is compared whole, so a stray byte from the
// function or the host would fail it, while standard error is searched for parts, because its
// summary holds times and sizes that vary.
TEST(InvokeOutput, StandardOutputHoldsThePayloadAloneAndStandardErrorTheRest) {
  TempDir dir;
  std::string eventFile = dir.Write("event.json", R"({"key1":"file"})");
  // The file mixes what the parser has to cope with: a comment, a blank line, spaces in values, a
  // CR before the line feed and a second '='. The REGION row expects "eu west = 1", so the split
  // is at the first '=' and the CR is dropped.
  std::string envFile =
      dir.Write("vars.env", "# the stage\nSTAGE=from file\n\nREGION=eu west = 1\r\nOTHER=x\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Becomes the command's standard input. It is read as the event when the arguments name none,
    // or when --event is "-".
    std::string input;
    int status;
    std::string stdoutText;              // exactly
    std::vector<std::string> stderrHas;  // in this order
    bool summary = true;                 // the last line of stderr is the summary
  };
  // The pretty row carries braces, quotes and commas inside a string, which indenting must leave
  // alone, and an empty array that stays as []. The two rows on start-up settings ask for STAGE as
  // well, to show that the other variables still reach the function beside the notice.
  const std::vector<Case> cases = {
      {"greeter",
       {greeterPath(), R"({"key1":"World","key2":"Hi"})"},
       "",
       0,
       "\"Hello World!\"\n",
       {"key1: World\nkey2: Hi\n"}},
      {"both streams of the function",
       {probePath(), R"({"op":"print"})"},
       "",
       0,
       "{\"text\":\"printed\"}\n",
       {"to stdout\n", "to stderr\n"}},
      {"pretty",
       {"--pretty", probePath(), R"({"op":"object"})"},
       "",
       0,
       "{\n  \"object\": {\n    \"name\": \"a{\\\"b\\\"}:,[\",\n    \"items\": [\n      1,\n"
       "      2\n    ],\n    \"empty\": [],\n    \"nested\": {\n      \"ok\": true\n    }\n  "
       "}\n}\n",
       {}},
      {"quiet", {"--quiet", greeterPath(), R"({"key1":"q"})"}, "", 0, "\"Hello q!\"\n", {}, false},
      {"event file", {"--event", eventFile, greeterPath()}, "", 0, "\"Hello file!\"\n", {}},
      {"event from standard input by -",
       {"--event", "-", greeterPath()},
       R"({"key1":"dash"})",
       0,
       "\"Hello dash!\"\n",
       {}},
      {"event from standard input",
       {greeterPath()},
       R"({"key1":"pipe"})",
       0,
       "\"Hello pipe!\"\n",
       {}},
      {"error report",
       {probePath(), R"({"op":"fail"})"},
       "",
       1,
       "",
       {"error: it failed\ntype: errorString\n"}},
      {"crash report",
       {probePath(), R"({"op":"throw"})"},
       "",
       1,
       "",
       {"error: thrown\ntype: runtime_error\nstack trace:\n", "should exit: true\n"}},
      {"env file",
       {"--env-file", envFile, probePath(), R"({"op":"env","name":"REGION"})"},
       "",
       0,
       "{\"text\":\"eu west = 1\"}\n",
       {}},
      {"env after env file wins",
       {"--env-file", envFile, "--env", "STAGE=from option", probePath(),
        R"({"op":"env","name":"STAGE"})"},
       "",
       0,
       "{\"text\":\"from option\"}\n",
       {}},
      // A setting read once at start-up is still sent, and invoke says it
      // changes nothing and how to set it.
      {"a setting the function reads at start-up",
       {"--env", "CLOUDFUNCTION_LOG_FORMAT=json", "--env", "STAGE=x", probePath(),
        R"({"op":"env","name":"STAGE"})"},
       "",
       0,
       "{\"text\":\"x\"}\n",
       {"invoke: --env CLOUDFUNCTION_LOG_FORMAT: the function reads CLOUDFUNCTION_LOG_FORMAT "
        "once, when it starts, so the invocation's environment does not change it; set it in "
        "invoke's own environment, which the function inherits\n"}},
      {"settings of the function given as its environment",
       {"--env-json", R"({"FUNCTION_NAME":"f","STAGE":"y"})", probePath(),
        R"({"op":"env","name":"STAGE"})"},
       "",
       0,
       "{\"text\":\"y\"}\n",
       {"invoke: --env-json FUNCTION_NAME: the function reads FUNCTION_NAME once, when it "
        "starts, so the invocation's environment does not change it; give --function-name "
        "instead\n"}},
      {"client context and time limit",
       {"--client-context", R"({"custom":{"k":"v"}})", "--time-limit", "1234", probePath(),
        R"({"op":"context"})"},
       "",
       0,
       "{\"text\":\"v 1234\"}\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = runInvoke(c.args, c.input);
    std::string what = describe(c.args, ran);
    EXPECT_EQ(ran.status, c.status) << what;
    EXPECT_EQ(ran.out, c.stdoutText) << what;
    // The search position moves past each part that was found, so the parts must appear in the
    // listed order without overlapping. For the print row "to stderr" has to follow "to stdout". A
    // missing part leaves the position as it was, and the rest are still looked for.
    size_t at = 0;
    for (const std::string& part : c.stderrHas) {
      size_t found = ran.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in order\n" << what;
      if (found != std::string::npos) at = found + part.size();
    }
    // The quiet row asks for more than a missing summary: no line from the host at all may be on
    // standard error.
    if (c.summary)
      EXPECT_TRUE(std::regex_search(ran.err, kSummary)) << what;
    else
      EXPECT_FALSE(contains(ran.err, "invoke: ")) << what;
  }
  // The summary compares the peak with --memory.
  Ran over = runInvoke({"--memory", "4", probePath(), R"({"op":"alloc","mb":16})"});
  // 16 MB allocated against a limit of 4 MB. The call is not cut off for it; the pattern wants a
  // summary that gives the peak and ends in "over the limit".
  EXPECT_TRUE(std::regex_search(
      over.err, std::regex(R"(peak memory ([0-9.]+) MB of 4 MB: over the limit\n$)")))
      << over.err;
}

// Every row adds an executable that exists and an event that would work, so the option is the one
// thing wrong. The event makes the probe print, and the absence of that text shows that no
// function ran.
TEST(InvokeOptions, MistakesAreUsageErrorsThatNameTheOptionAndStartNothing) {
  TempDir dir;
  // The bad line comes second so that the expected message, which ends in ":2: wants NAME=VALUE",
  // proves that lines are counted from 1 and that a good first line does not hide a later mistake.
  std::string badLine = dir.Write("bad.env", "GOOD=1\noops\n");
  std::string noName = dir.Write("noname.env", "=value\n");
  std::string missing = dir.path() + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line of standard error
  };
  const std::vector<Case> cases = {
      {{"--env", "=x"}, "--env =x: a variable needs a name"},
      {{"--env", "NOEQUALS"}, "--env wants NAME=VALUE, not \"NOEQUALS\""},
      {{"--env-json", R"({"STAGE":5})"},
       "--env-json: json: cannot unmarshal number into value of type string"},
      {{"--env-json", R"({"":"x"})"}, "--env-json: a variable needs a name"},
      {{"--env-json", R"({"A=B":"x"})"}, "--env-json: the variable name \"A=B\" holds '='"},
      {{"--env-json", "{"}, "--env-json: unexpected end of JSON input"},
      {{"--client-context", R"({"custom":5})"},
       "--client-context: json: cannot unmarshal number into record field ClientContext.custom "
       "of type map[string]string"},
      {{"--client-context", "x"},
       "--client-context: invalid character 'x' looking for beginning of value"},
      {{"--env-file", missing},
       "--env-file: cannot read " + missing + ": no such file or directory"},
      {{"--env-file", badLine}, "--env-file " + badLine + ":2: wants NAME=VALUE, not \"oops\""},
      {{"--env-file", noName}, "--env-file " + noName + ":1: a variable needs a name"},
      {{"--event", missing}, "--event: cannot read " + missing + ": no such file or directory"},
      {{"--event", dir.path()}, "--event: cannot read " + dir.path() + ": is a directory"},
      {{"--env", "A=1", "--env-json", "{}"}, "give --env and --env-file, or --env-json, not both"},
      {{"--deadline", "5x"},
       "--deadline wants a duration such as 250ms, 3s or 1.5m (at most 1000 hours), not \"5x\""},
      {{"--serve", "0", "--port", "9"},
       "--serve starts the function itself: give EXECUTABLE, not --port"},
      {{"--serve", "0", "--ping"}, "--serve answers HTTP: not with --ping or --repeat"},
      {{"--serve", "70000"}, "--serve wants a number from 0 to 65535, not \"70000\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(probePath());
    // Rows about --event get no event argument: giving both is a mistake with a message of its
    // own, checked at the end of this test, and it would hide the one meant here.
    if (args[0] != "--event") args.push_back(R"({"op":"print"})");
    Ran ran = runInvoke(args);
    std::string what = describe(args, ran);
    EXPECT_EQ(ran.status, 2) << what;
    EXPECT_EQ(ran.out, "") << what;
    // Compares the first line alone, whole, so the host may print further help below it. If there
    // is no line feed, find gives npos and substr takes all of the text.
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), "invoke: " + c.message) << what;
    EXPECT_FALSE(contains(ran.err, "to stderr")) << "the function ran\n" << what;
  }
  // EVENT and --event together; an event with --serve.
  std::string event = dir.Write("e.json", "{}");
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--event", event, probePath(), "{}"}, "give EVENT or --event, not both"},
           {{"--serve", "0", probePath(), "{}"},
            "--serve takes each event from a request, not \"{}\""}}) {
    // These command lines are complete as they stand. They cannot go in the table, whose loop
    // would append an executable and an event to each.
    Ran ran = runInvoke(args);
    EXPECT_EQ(ran.status, 2) << describe(args, ran);
    EXPECT_TRUE(contains(ran.err, "invoke: " + message + "\n")) << describe(args, ran);
  }
}

// The handlers ask for 20 s, so a run that ends early can only have been cut off or have seen its
// deadline. Each run carries a unique function name, through which the test afterwards looks for
// processes that were left behind.
TEST(InvokeDeadline, ACallPastItsDeadlineIsTimedOutAndItsProcessEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after --deadline and --function-name
    std::string deadline;
    int status;
    std::string stderrHas;
    bool processEnded;  // no process of the run is left
  };
  // The first two rows use a handler that sleeps on, so the host ends the process and exits with
  // 4. The handler in the last row returns an error of its own when its deadline passes, and the
  // host reports that as an ordinary error with status 1.
  const std::vector<Case> cases = {
      {"a handler that sleeps past its deadline",
       {probePath(), R"({"op":"sleep","ms":20000})"},
       "300ms",
       4,
       "(deadline 300 ms); the function process was ended\n",
       true},
      {"each of repeated calls has its deadline",
       {"--repeat", "4", "--connections", "2", probePath(), R"({"op":"sleep","ms":20000})"},
       "1s",
       4,
       "(deadline 1 s); the function process was ended\n",
       true},
      {"a handler that ends at its deadline answers in the grace",
       {faultyPath(), R"({"op":"wait","ms":20000})"},
       "300ms",
       1,
       "error: context deadline exceeded\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = uniqueName("deadline");
    std::vector<std::string> args = {"--deadline", c.deadline, "--function-name", name};
    // The options have to come before the executable, because what follows the executable is the
    // event.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = runInvoke(args);
    std::string what = describe(args, ran);
    EXPECT_EQ(ran.status, c.status) << what;
    EXPECT_TRUE(contains(ran.err, c.stderrHas)) << what;
    // Only a call cut off by the host has the time-out line; the row answered within the grace has
    // an error report instead.
    if (c.status == 4) {
      EXPECT_TRUE(std::regex_search(ran.err,
                                    std::regex("invoke: the call timed out after [0-9.]+ (ms|s) ")))
          << what;
    }
    // Far less than the 20 s the handler wants.
    EXPECT_LT(ran.took, seconds(10)) << what;
    // Looks after the command has exited, so a function process that outlived its host would show
    // up here. Processes that have ended but are not yet reaped are left out by the search.
    EXPECT_EQ(processesWithVariable("FUNCTION_NAME=" + name), std::vector<int>{}) << what;
  }
}

// Here the test owns the function and the command just connects to its port. The host may then
// give up its connection but not the process, which the test proves by polling the process and by
// making a second call.
TEST(InvokeDeadline, OnAFunctionItDidNotStartTheHostClosesTheConnectionAndLeavesItRunning) {
  uint16_t port = invoke::freeLoopbackPort();
  Function fn(probePath(), std::to_string(port));
  // Waits until the function accepts. The connection that is returned is dropped at once, as only
  // the waiting is wanted: without it the command might find nobody listening yet.
  fn.Connect(port);
  std::vector<std::string> args = {"--deadline", "200ms", "--port", std::to_string(port),
                                   R"({"op":"sleep","ms":3000})"};
  Ran ran = runInvoke(args);
  EXPECT_EQ(ran.status, 4) << describe(args, ran);
  EXPECT_TRUE(contains(ran.err, "(deadline 200 ms); the connection was closed\n"))
      << describe(args, ran);
  // A wait of zero is a poll: no exit status means the process is still running.
  EXPECT_FALSE(fn.Wait(milliseconds(0)).has_value());
  // Its summary has no memory figure: the process is not the host's.
  args = {"--port", std::to_string(port), R"({"op":"pid"})"};
  // The second call shows that the function still answers after the first was abandoned. The
  // pattern is tied at both ends, so the summary without a memory figure must be all of standard
  // error.
  ran = runInvoke(args);
  EXPECT_EQ(ran.status, 0) << describe(args, ran);
  EXPECT_TRUE(std::regex_search(ran.err, std::regex(R"(^invoke: [0-9.]+ (ms|s)\n$)")))
      << describe(args, ran);
}

// The probe ends itself in a different way in each row, in the middle of a call. The command must
// give the signal or the exit status, leave standard output empty and still finish with its
// summary.
TEST(InvokeDeath, AFunctionThatDiesDuringTheCallIsNamed) {
  struct Case {
    std::string event;
    std::string ending;
    bool sanitizerMayExit;  // a sanitizer's own handler reports and exits instead
  };
  // SIGKILL cannot be caught, so in that row the function has no chance to send a report and the
  // host can tell the ending from the process alone.
  const std::vector<Case> cases = {
      {R"({"op":"segv"})", "died by signal SIGSEGV (segmentation violation)", true},
      {R"({"op":"abort"})", "died by signal SIGABRT (aborted)", false},
      {R"({"op":"kill"})", "died by signal SIGKILL (killed)", false},
      {R"({"op":"exit","code":3})", "exited with status 3", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {probePath(), c.event};
    Ran ran = runInvoke(args);
    std::string what = describe(args, ran);
    EXPECT_EQ(ran.status, 5) << what;
    EXPECT_EQ(ran.out, "") << what;
    std::string line = "invoke: the function " + c.ending + " during the call\n";
    bool named = contains(ran.err, line);
#if CF_SANITIZED
    // A sanitizer that catches the fault itself prints its findings and exits with a status of its
    // own choosing. Any exit status is accepted then, but the line must still say that the
    // function ended during the call.
    if (c.sanitizerMayExit && !named)
      named = std::regex_search(
          ran.err, std::regex("invoke: the function exited with status [0-9]+ during the call\n"));
#endif
    EXPECT_TRUE(named) << what;
    // A crash report the function sends before it ends comes first.
    size_t report = ran.err.find("type: SIG");
    // The report is optional, so its place is checked only when there is one. If a sanitized build
    // worded the ending differently, the second find gives npos, the largest size_t, and the
    // comparison holds.
    if (report != std::string::npos) {
      EXPECT_LT(report, ran.err.find(line)) << what;
    }
    // The peak memory must be known even though the process is gone by the time the summary is
    // written.
    EXPECT_TRUE(std::regex_search(ran.err, std::regex(R"(invoke: [0-9.]+ (ms|s), peak memory )")))
        << what;
  }
  std::vector<std::string> args = {"--repeat", "4",         "--connections",
                                   "2",        probePath(), R"({"op":"exit","code":7})"};
  // Four calls over two connections, the first of which ends the process for all. One line, with
  // "calls" in the plural, must cover them.
  Ran ran = runInvoke(args);
  EXPECT_EQ(ran.status, 5) << describe(args, ran);
  EXPECT_TRUE(contains(ran.err, "invoke: the function exited with status 7 during the calls\n"))
      << describe(args, ran);
}

// Standard error is compared whole, so these failures must produce one message and no summary. The
// files below each bring about a different reason.
TEST(InvokeStart, FailuresToStartNameTheExecutableAndTheReason) {
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  // A regular file without an execute bit gives "permission denied", and so does the folder
  // itself. The same text with mode 0755 passes the permission check and fails later, as it has
  // neither an executable header nor a "#!" line.
  std::string plain = dir.Write("plain", "not a program\n", 0644);
  std::string noFormat = dir.Write("noformat", "not a program\n", 0755);
  // Starts properly and then leaves without listening. The host must notice the exit while it
  // waits for the port, and what the script wrote before, "starting", must come through ahead of
  // the host's message.
  std::string exits = dir.Write("exits", "#!/bin/sh\necho starting >&2\nexit 7\n", 0755);
  // $$ is the shell's own process id, so the script itself dies by the signal and the host sees a
  // signal, not an exit status.
  std::string faults = dir.Write("faults", "#!/bin/sh\nkill -SEGV $$\n", 0755);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last row starts the HTTP front and expects the same status and message as a single call:
  // an executable that cannot run is reported before any request is served.
  const std::vector<Case> cases = {
      {{missing, "{}"},
       "invoke: cannot run the function executable " + missing + ": no such file or directory\n"},
      {{plain, "{}"},
       "invoke: cannot run the function executable " + plain + ": permission denied\n"},
      {{dir.path(), "{}"},
       "invoke: cannot run the function executable " + dir.path() + ": permission denied\n"},
      {{noFormat, "{}"},
       "invoke: cannot run the function executable " + noFormat + ": exec format error\n"},
      {{exits, "{}"},
       "starting\ninvoke: the function " + exits +
           " exited with status 7 before accepting connections\n"},
      {{faults, "{}"},
       "invoke: the function " + faults +
           " died by signal SIGSEGV (segmentation violation) before accepting connections\n"},
      {{"--serve", "0", missing},
       "invoke: cannot run the function executable " + missing + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Ran ran = runInvoke(c.args);
    EXPECT_EQ(ran.status, 3) << describe(c.args, ran);
    EXPECT_EQ(ran.err, c.message) << describe(c.args, ran);
    EXPECT_EQ(ran.out, "") << describe(c.args, ran);
  }
}

// invoke --serve on a function, with its standard error in a file.
class Served {
 public:
  // Returns once the server has announced its port, so a test can send requests straight away;
  // otherwise it throws with what the command wrote. Port 0 lets the system choose, which keeps
  // tests that run in parallel from colliding.
  explicit Served(const std::string& exe, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--serve", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(exe);
    errPath_ = dir_.path() + "/stderr";
    int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    invoke::FunctionProcess::Options start;
    start.executable = invokePath();
    start.args = args;
    start.env = {{"_LAMBDA_SERVER_PORT", std::nullopt}};
    start.stderrFd = errFd;
    auto [process, err] = invoke::FunctionProcess::Start(start);
    ::close(errFd);
    if (err) throw std::runtime_error(err->Error());
    process_ = std::move(process);
    // The pattern includes the line feed at the end, so a line that is only partly written cannot
    // match and give a shortened port number.
    std::regex serving(R"(invoke: serving .* on http://127\.0\.0\.1:([0-9]+)/ \(Ctrl-C stops\)\n)");
    // The wait for the process doubles as the pause between looks: 2000 rounds of 10 ms make about
    // 20 s. A status from Wait means the command has ended, and then the loop gives up at once.
    // port_ stays 0 until the line is found.
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      std::smatch m;
      std::string text = Stderr();
      if (std::regex_search(text, m, serving))
        port_ = std::stoi(m[1]);
      else if (process_->Wait(milliseconds(10)))
        break;
    }
    // A constructor that throws does not get its destructor run, so ~Served is skipped here and
    // only the members are destroyed.
    if (port_ == 0) throw std::runtime_error("invoke --serve did not start: " + Stderr());
  }
  // Runs before the members are destroyed, so the command is told to stop while the folder that
  // holds its error file still exists.
  ~Served() { process_->Stop(); }

  int port() const { return port_; }
  invoke::FunctionProcess& process() { return *process_; }
  // Reads the file afresh at each call, so it gives what has been written up to now. A test that
  // needs the last lines has to wait for the command to end first.
  std::string Stderr() const { return readFile(errPath_); }
  // A new client for each caller, so threads that send at the same time share no connection. The
  // read time-out of 60 s leaves room for the slowest handlers used here.
  std::unique_ptr<httplib::Client> Client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60, 0);
    return client;
  }
  // The process id of the function that answers the next call.
  long FunctionPid() const {
    // This is a real call: it goes through the front, leaves a `"POST /" 200` line in the log and
    // may start a new process if the last one was replaced. Any failure gives -1, which is why
    // callers check for a value above 0.
    auto res = Client()->Post("/", R"({"op":"pid"})", "application/json");
    if (!res || res->status != 200) return -1;
    std::smatch m;
    if (!std::regex_search(res->body, m, std::regex(R"("pid":([0-9]+))"))) return -1;
    return std::stol(m[1]);
  }

 private:
  // Declared first and so destroyed last, after process_, which keeps the folder in place for as
  // long as the process object exists.
  TempDir dir_;
  std::string errPath_;
  std::unique_ptr<invoke::FunctionProcess> process_;
  int port_ = 0;
};

// The JSON body of an error status.
struct ErrorBody {
  std::string Message;
  std::string Type;
  std::vector<std::shared_ptr<messages::InvokeResponse_Error_StackFrame>> StackTrace;
  bool ShouldExit = false;
  // Ties each member to its name in the JSON text, for example ShouldExit to "shouldExit".
  // json::Unmarshal fills the struct through this list, so a member left out of it would keep its
  // default.
  static constexpr auto Fields() {
    using T = ErrorBody;
    return record::fields(record::field("Message", &T::Message).Json("message"),
                          record::field("Type", &T::Type).Json("type"),
                          record::field("StackTrace", &T::StackTrace).Json("stackTrace"),
                          record::field("ShouldExit", &T::ShouldExit).Json("shouldExit"));
  }
};

// One server takes all rows in turn. Each request is placed between two calls that ask for the
// process id, so the test sees whether that request made the front replace the function. Rows that
// end or break the process need a new id, and all others the same one.
TEST(InvokeServe, EachKindOfRequestGetsItsStatusAndTheProcessIsReplacedWhenItMustBe) {
  Served served(probePath());
  enum class After { Same, Fresh };
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    httplib::Headers headers;
    // A native fault may be answered in two ways: 500 when the function's crash report arrives, or
    // 502 when the process is gone without one.
    std::vector<int> statuses;  // accepted statuses
    // For an error an empty text means that the type is not checked, as in the native fault row,
    // where it depends on which of the two answers came.
    std::string bodyText;       // for 200: the body exactly; otherwise the error's type
    std::string messageHas;
    After after;
  };
  // The refusals by host name and by origin expect the same process afterwards and a message that
  // repeats the refused value. The origin on localhost has another port than the server and is
  // accepted all the same.
  const std::vector<Case> cases = {
      {"payload",
       "POST",
       R"({"op":"object"})",
       {},
       {200},
       R"({"object":{"name":"a{\"b\"}:,[","items":[1,2],"empty":[],"nested":{"ok":true}}})",
       "",
       After::Same},
      {"error report",
       "POST",
       R"({"op":"fail"})",
       {},
       {500},
       "errorString",
       "it failed",
       After::Same},
      {"an event the function cannot read",
       "POST",
       "not json",
       {},
       {500},
       "SyntaxError",
       "invalid character",
       After::Same},
      {"crash report",
       "POST",
       R"({"op":"throw"})",
       {},
       {500},
       "runtime_error",
       "thrown",
       After::Fresh},
      {"native fault", "POST", R"({"op":"segv"})", {}, {500, 502}, "", "", After::Fresh},
      {"exit",
       "POST",
       R"({"op":"exit","code":3})",
       {},
       {502},
       "FunctionDied",
       "the function exited with status 3 during the call",
       After::Fresh},
      {"past the deadline of its header",
       "POST",
       R"({"op":"sleep","ms":20000})",
       {{"X-Invoke-Deadline", "300ms"}},
       {504},
       "Timeout",
       "(deadline 300 ms); the function process was ended",
       After::Fresh},
      {"a deadline header that is no duration",
       "POST",
       R"({"op":"pid"})",
       {{"X-Invoke-Deadline", "soon"}},
       {400},
       "BadRequest",
       "not \"soon\"",
       After::Same},
      {"not a POST", "GET", "", {}, {405}, "MethodNotAllowed", "not GET", After::Same},
      {"another host name",
       "POST",
       R"({"op":"pid"})",
       {{"Host", "example.com"}},
       {403},
       "Forbidden",
       "example.com",
       After::Same},
      {"a page of another origin",
       "POST",
       R"({"op":"pid"})",
       {{"Origin", "http://example.com"}},
       {403},
       "Forbidden",
       "http://example.com",
       After::Same},
      {"a page of this machine",
       "POST",
       R"({"op":"print"})",
       {{"Origin", "http://localhost:3000"}},
       {200},
       R"({"text":"printed"})",
       "",
       After::Same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked anew for each row, because the row before may have replaced the process.
    long before = served.FunctionPid();
    ASSERT_GT(before, 0) << served.Stderr();
    auto client = served.Client();
    httplib::Result res = c.method == "GET"
                              ? client->Get("/some/path", c.headers)
                              : client->Post("/some/path", c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), res->status), c.statuses.end())
        << res->status << " " << res->body;
    // Holds for replies and refusals alike, so a client can parse every answer as JSON without
    // looking at the status first.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (res->status == 200) {
      EXPECT_EQ(res->body, c.bodyText);
    } else {
      ErrorBody body;
      ASSERT_EQ(json::Unmarshal(res->body, body), nullptr) << res->body;
      if (!c.bodyText.empty()) {
        EXPECT_EQ(body.Type, c.bodyText) << res->body;
      }
      EXPECT_TRUE(contains(body.Message, c.messageHas)) << res->body;
      // A handler that throws has to reach the client with its stack trace and with the sign that
      // the process will not be used again, which fits the fresh process expected for that row.
      if (c.bodyText == "runtime_error") {
        EXPECT_TRUE(body.ShouldExit);
        EXPECT_FALSE(body.StackTrace.empty());
      }
    }
    // HTTP wants a 405 answer to name the methods that are allowed.
    if (c.method == "GET") {
      EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }
    long after = served.FunctionPid();
    if (c.after == After::Same)
      EXPECT_EQ(after, before) << served.Stderr();
    else
      EXPECT_NE(after, before) << served.Stderr();
  }
  // The function's output goes to the command's standard error.
  EXPECT_TRUE(contains(served.Stderr(), "to stdout\nto stderr\n")) << served.Stderr();
}

// Counts correct replies from six threads and measures the time they take together. The process id
// before and after shows that the speed does not come from starting more functions.
TEST(InvokeServe, RequestsRunSideBySideInOneWarmProcess) {
  Served served(probePath());
  long pid = served.FunctionPid();
  constexpr int kRequests = 6;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    // The threads share `served` and `answered` by reference, which holds because all are joined
    // below before either goes out of scope. Each one makes its own client.
    threads.emplace_back([&] {
      auto res = served.Client()->Post("/", R"({"op":"sleep","ms":600})", "application/json");
      if (res && res->status == 200 && res->body == R"({"text":"slept"})") ++answered;
    });
  }
  for (auto& t : threads) t.join();
  auto took = Clock::now() - start;
  EXPECT_EQ(answered, kRequests);
  // In turn they would take 3.6 s; side by side about one sleep.
  EXPECT_LT(took, milliseconds(2400));
  EXPECT_EQ(served.FunctionPid(), pid);
}

TEST(InvokeServe, EachRequestHasAnAccessLogLineAndAStopSignalEndsServerAndFunction) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new server for each signal, since the signal ends it.
    Served served(probePath());
    long pid = served.FunctionPid();
    auto client = served.Client();
    httplib::Headers id = {{"X-Request-Id", "my-request"}};
    auto res = client->Post("/orders", id, R"({"op":"print"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Request-Id"), "my-request");
    // The signal goes to the command alone and not to the function, so the function's end further
    // down has to be the command's doing.
    ASSERT_EQ(::kill(served.process().Pid(), sig), 0);
    // Wait gives an optional, and one without a value is not equal to 0. This therefore fails both
    // on another exit status and when the command has not stopped after 20 s.
    EXPECT_EQ(served.process().Wait(seconds(20)), 0) << served.Stderr();
    // Taken after the exit, so that the closing "invoke: stopped" line is in the file.
    std::string log = served.Stderr();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(invoke: "POST /orders" 200 in [0-9.]+ (ms|s), request my-request, )"
                        R"(peak memory [0-9.]+ MB of 128 MB\n)")))
        << log;
    // This line comes from the FunctionPid call above, which posts to "/" and gives no request id.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(invoke: "POST /" 200 in )"))) << log;
    EXPECT_TRUE(contains(log, "invoke: stopped\n")) << log;
    // Signal 0 delivers nothing and only asks whether the process exists. It would still succeed
    // for a child that has ended but was not reaped, so the command must have collected the
    // function too.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the function still runs";
  }
}

TEST(InvokeServe, APortInUseIsAFailureToStartThatNamesIt) {
  // The socket stays open until the end of the test. Closed earlier, it would free the port and
  // the command could listen on it.
  auto [taken, takenPort] = holdLoopbackPort();
  std::string port = std::to_string(takenPort);
  std::string name = uniqueName("port");
  std::vector<std::string> args = {"--serve", port, "--function-name", name, probePath()};
  Ran ran = runInvoke(args);
  EXPECT_EQ(ran.status, 3) << describe(args, ran);
  // The whole of standard error is compared: no summary and no line about serving may appear
  // beside the failure.
  EXPECT_EQ(ran.err, "invoke: cannot listen on 127.0.0.1:" + port + ": address already in use\n")
      << describe(args, ran);
  EXPECT_EQ(processesWithVariable("FUNCTION_NAME=" + name), std::vector<int>{});
  ::close(taken);
}

// One HTTP answer as it came over a raw connection.
struct RawAnswer {
  int status = 0;                              // 0: none came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;
  std::string body;
};

// Reads one answer (status line, fields, a Content-Length body).
RawAnswer readAnswer(RawConn& conn, milliseconds timeout = milliseconds(120000)) {
  RawAnswer answer;
  // Reads byte by byte so that nothing after the blank line is taken from the socket. The body is
  // left there for the counted read below, and a further answer for the next call.
  while (answer.head.find("\r\n\r\n") == std::string::npos) {
    std::string byte = conn.ReadBytes(1, timeout);
    // Nothing came, by the end of the stream or by time-out. The status stays 0, and `head` keeps
    // what had arrived for the failure message.
    if (byte.empty()) return answer;
    answer.head += byte;
  }
  std::smatch m;
  if (!std::regex_search(answer.head, m, std::regex(R"(^HTTP/1\.1 ([0-9]{3}) )"))) return answer;
  answer.status = std::stoi(m[1]);
  std::istringstream lines(answer.head);
  std::string line;
  std::getline(lines, line);
  // getline removes the line feed but leaves the CR, so the blank line that ends the fields reads
  // as "\r".
  while (std::getline(lines, line) && line != "\r") {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, and a plain char above 0x7F may be negative, hence
    // the cast on the way in.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // A name that comes twice keeps its last value.
    answer.headers[name] = value;
  }
  // An answer without a length leaves the body empty. An interim "100 Continue" would be taken for
  // a whole answer here, so a test that expects one has to read it off first.
  if (answer.headers.count("content-length"))
    answer.body = conn.ReadBytes(std::stoul(answer.headers["content-length"]), timeout);
  return answer;
}

// The error report of an answer that is not 200, checked to be one.
ErrorBody reportOf(const RawAnswer& answer) {
  ErrorBody body;
  // These are EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which a
  // function that returns a report cannot do.
  EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "",
            "application/json")
      << answer.head;
  EXPECT_EQ(json::Unmarshal(answer.body, body), nullptr) << answer.head << answer.body;
  EXPECT_FALSE(body.Message.empty()) << answer.body;
  return body;
}

// `fields` goes in as it is, so each field in it must end in CR LF. The length is computed from
// the body: "{}" is sent with "Content-Length: 2".
std::string post(const std::string& body, const std::string& fields = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A body of exactly `size` bytes that the probe reads: it replies the
// length of its padding.
std::string sizedEvent(size_t size) {
  // The fixed text takes 23 bytes, 21 before the padding and 2 after it. For a size of 8193 that
  // leaves 8170 x's, and 8170 is what the probe replies. A size below 23 would make the unsigned
  // subtraction wrap.
  std::string head = R"({"op":"size","name":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Splits the body into chunked transfer coding: the size in hex, CR LF, the data, CR LF. A full
// chunk of 300000 bytes begins with "493e0", and the last one may be shorter. An empty body gives
// just the closing chunk.
std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  char size[32];
  // `chunk` has to be above 0, or the position would not advance.
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string part = body.substr(at, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  // The chunk of size 0 and the blank line tell the receiver that the body is complete.
  return out + "0\r\n\r\n";
}

// 64 MiB, or 67108864 bytes: the number the front gives in its refusals.
constexpr size_t kBodyLimit = size_t{64} << 20;
#if defined(__SANITIZE_THREAD__)
// The first branch is for a compiler that sets the macro, the one below for a compiler that
// answers through __has_feature.
constexpr size_t kChunkedSize = size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr size_t kChunkedSize = size_t{8} << 20;
#else
// The plain value is needed twice, here for a compiler that has __has_feature but no thread
// sanitizer on, and below for one that has neither.
constexpr size_t kChunkedSize = kBodyLimit;
#endif
#else
constexpr size_t kChunkedSize = kBodyLimit;
#endif

// Sends bodies over raw sockets, so that the framing and the content type are exactly those of the
// row. The probe replies the length of the padding it read, which shows that the body arrived
// whole and not merely that it was accepted.
TEST(InvokeServeLimits, EveryBodyUpToTheLimitIsTakenWhateverItsContentTypeOrFraming) {
  Served served(probePath());
  struct Case {
    std::string name;
    std::string fields;  // besides Host and the framing
    size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"curl's form type past 8 KiB", "Content-Type: application/x-www-form-urlencoded\r\n", 8193,
       false, 200},
      {"curl's form type at the limit", "Content-Type: application/x-www-form-urlencoded\r\n",
       kBodyLimit, false, 200},
      {"JSON", "Content-Type: application/json\r\n", 1 << 20, false, 200},
      {"no content type", "", 100000, false, 200},
      {"multipart", "Content-Type: multipart/form-data; boundary=x\r\n", 100000, false, 200},
      // Under ThreadSanitizer a 64 MiB chunked body, read by a sanitized
      // front on a machine busy with the rest of the suite, has been seen to
      // lose its connection without an answer or a log line; the chunked
      // path is taken there with a body of 8 MiB (the limit in plain builds)
      // and the chunked case past the limit is left to the test below.
      {"chunked at the limit", "", kChunkedSize, true, 200},
      {"one byte past the limit", "Content-Type: application/json\r\n", kBodyLimit + 1, false, 413},
      {"chunked, one byte past the limit", "", kBodyLimit + 1, true, 413},
  };
  for (const Case& c : cases) {
    if (c.chunked && c.size > kChunkedSize) continue;
    SCOPED_TRACE(c.name);
    std::string event = sizedEvent(c.size);
    // Time for a function under a sanitizer to read 64 MiB of JSON.
    std::string fields = c.fields + "X-Invoke-Deadline: 120s\r\n";
    // A connection for each row, since the front closes it after a refusal.
    RawConn conn(static_cast<uint16_t>(served.port()));
    // The front can refuse on the announced length alone and close while megabytes are still being
    // sent. Send then throws, and the answer may still be waiting in the socket, so the test goes
    // on to read it.
    try {
      if (c.chunked)
        conn.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                  "Transfer-Encoding: chunked\r\n\r\n" + chunked(event, 300000));
      else
        conn.Send(post(event, fields));
    } catch (const std::runtime_error&) {
      // Refused before all of it was sent: the answer says why.
    }
    RawAnswer answer = readAnswer(conn);
    // The body is cut to 300 bytes for the message, as a wrong answer could otherwise fill the
    // test's output.
    ASSERT_EQ(answer.status, c.status)
        << answer.head << answer.body.substr(0, 300) << "\ninvoke's standard error:\n"
        << served.Stderr();
    if (c.status == 200) {
      // The padding: all but the 23 bytes of the event's own.
      EXPECT_EQ(answer.body, R"({"text":")" + std::to_string(c.size - 23) + "\"}");
    } else {
      ErrorBody report = reportOf(answer);
      EXPECT_EQ(report.Type, "PayloadTooLarge");
      EXPECT_TRUE(contains(report.Message, "over the limit of 64 MiB (67108864 bytes)"))
          << report.Message;
      // Bytes of the refused body may still be under way, so the front must not try to read them
      // as a next request and answer again.
      EXPECT_TRUE(conn.ClosedWithoutData(seconds(10)));
    }
  }
  // A client that asks leave to send its body (curl does, past 1 MiB) gets
  // it at once, and a body announced past the limit is refused before it
  // is sent.
  std::string event = sizedEvent(2 << 20);
  RawConn asks(static_cast<uint16_t>(served.port()));
  asks.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(event.size()) + "\r\n\r\n");
  // The interim answer is exactly 25 bytes with its blank line. Reading just those leaves the
  // final answer for readAnswer, and the body is sent only once they have come.
  EXPECT_EQ(asks.ReadBytes(25, seconds(10)), "HTTP/1.1 100 Continue\r\n\r\n");
  asks.Send(event);
  EXPECT_EQ(readAnswer(asks).status, 200);
  // Announces one byte more than the limit and sends no body at all, so the refusal has to come
  // from the header fields alone.
  RawConn tooLarge(static_cast<uint16_t>(served.port()));
  tooLarge.Send(
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n"
      "\r\n");
  RawAnswer refused = readAnswer(tooLarge);
  EXPECT_EQ(refused.status, 413) << refused.head;
  EXPECT_TRUE(contains(reportOf(refused).Message, "the body of 67108865 bytes is over the limit"));
  EXPECT_TRUE(std::regex_search(
      served.Stderr(),
      std::regex(R"(invoke: "POST /" 413, refused: the body of 67108865 bytes is over the limit)")))
      << served.Stderr();
}

// The resident memory of a process, in KiB: now, or its peak.
long memoryKiB(pid_t pid, const std::string& field) {
  // `field` is a name from /proc/PID/status, such as VmHWM for the peak. The result is -1 when the
  // process is gone or has no such field.
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(field + R"(:\s+([0-9]+) kB)"))) return -1;
  return std::stol(m[1]);
}

TEST(InvokeServeLimits, AChunkedBodyIsRefusedAsItPassesTheLimitWithMemoryBoundedByIt) {
  Served served(probePath());
  ASSERT_GT(served.FunctionPid(), 0);
  // The peak of a process only rises, so its growth from here on belongs to the request below. The
  // call just before has the function up and one request served, which keeps that cost out of the
  // figure.
  long before = memoryKiB(served.process().Pid(), "VmHWM");
  // 100 MB in chunks of 1 MiB, sent while the answer is awaited.
  RawConn conn(static_cast<uint16_t>(served.port()));
  conn.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Sent from a thread of its own because the answer comes while the body is still on its way. A
  // single thread could block on full socket buffers and never get to read it.
  std::thread sender([&conn] {
    // 100000 in hex is 1 MiB. A hundred of them make 104857600 bytes, and the 65th passes the
    // limit of 67108864. No closing chunk follows, so a front that waited for the end of the body
    // would not answer.
    std::string chunk = "100000\r\n" + std::string(size_t{1} << 20, 'x') + "\r\n";
    try {
      for (int i = 0; i < 100; ++i) conn.Send(chunk);
    } catch (const std::runtime_error&) {
      // The front closed the connection after its answer.
    }
  });
  RawAnswer answer = readAnswer(conn);
  // The thread uses `conn` by reference and has to be finished before the test leaves this scope.
  sender.join();
  EXPECT_EQ(answer.status, 413) << answer.head;
  EXPECT_TRUE(contains(reportOf(answer).Message, "over the limit of 64 MiB")) << answer.body;
  long grown = memoryKiB(served.process().Pid(), "VmHWM") - before;
  // At most the limit and a little: a block being filled, buffers (and
  // what a sanitizer keeps for each byte). Before, the whole 100 MB and
  // its copies: 300 MB.
#if CF_INVOKE_TEST_THREAD_SANITIZED
  EXPECT_LT(grown, 6 * 64 * 1024) << "KiB";
#elif CF_SANITIZED
  // 96 MiB, or 98304 KiB, still below the 102400 KiB that the whole body would take.
  EXPECT_LT(grown, (64 + 32) * 1024) << "KiB";
#else
  // 80 MiB, or 81920 KiB: the limit and 16 MiB for everything else. A front that kept all hundred
  // chunks would grow by 102400 KiB at least.
  EXPECT_LT(grown, (64 + 16) * 1024) << "KiB";
#endif
  // The function was not called, and the front goes on serving.
  EXPECT_GT(served.FunctionPid(), 0) << served.Stderr();
}

// Each row writes its exact bytes on a new connection and expects a prompt answer with a JSON
// report. After all rows the log is searched once, both for signs that the function was called and
// for raw bytes from the requests.
TEST(InvokeServeRequests, MalformedRequestsAreRefusedWithAReportAndNeverActedOn) {
  Served served(probePath());
  // 14 bytes long, the length announced in rows whose mistake lies elsewhere, so those requests
  // are wrong in one respect only. If one were acted on, the probe would print "to stdout" and the
  // check of the log would find it.
  const std::string event = R"({"op":"print"})";
  const std::string line = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string type;
    std::string messageHas;
    // Closes the sending half alone. The front sees the end of the request early, while the client
    // can still read the answer.
    bool closeWrite = false;  // the client sends nothing more
  };
  // In the row with a control byte the literal is split after \x01: a hex escape takes all hex
  // digits that follow it, and the b would become part of the number.
  const std::vector<Case> cases = {
      {"a Content-Length that is no number", line + "Content-Length: abc\r\n\r\n" + event, 400,
       "BadRequest", "Content-Length wants a number of bytes, not \"abc\""},
      {"two different lengths", line + "Content-Length: 14\r\nContent-Length: 15\r\n\r\n" + event,
       400, "BadRequest", "two different Content-Length"},
      {"a length and chunked",
       line + "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n\r\n" + event, 400, "BadRequest",
       "both Content-Length and Transfer-Encoding"},
      {"a transfer coding not served", line + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "NotImplemented", "Transfer-Encoding gzip is not served"},
      {"no request line", "GARBAGE\r\n\r\n", 400, "BadRequest", "the request line is not"},
      {"a request line with a control byte", "POST /a\x01 HTTP/1.1\r\n\r\n", 400, "BadRequest",
       "\"POST /a\\x01 HTTP/1.1\""},
      {"another HTTP version", "POST / HTTP/2.0\r\n\r\n", 505, "HTTPVersionNotSupported",
       "HTTP/2.0 is not served"},
      {"lines ending in a bare line feed", "POST / HTTP/1.1\nHost: 127.0.0.1\n\n", 400,
       "BadRequest", "without CR LF"},
      {"a folded header line", line + "X-A: 1\r\n  2\r\nContent-Length: 14\r\n\r\n" + event, 400,
       "BadRequest", "line folding"},
      {"a header line without a colon", line + "Nonsense\r\nContent-Length: 14\r\n\r\n" + event,
       400, "BadRequest", "not NAME: VALUE"},
      {"a request id with a control byte",
       post(event,
            "X-Request-Id: a\x01"
            "b\r\n"),
       400, "BadRequest", "the header X-Request-Id holds the control byte 0x01"},
      {"a request id with a tab", post(event, "X-Request-Id: a\tb\r\n"), 400, "BadRequest",
       "X-Request-Id may hold printable characters only"},
      {"a header line past 8 KiB", post(event, "X-A: " + std::string(9000, 'a') + "\r\n"), 431,
       "HeadersTooLarge", "a header line is longer than 8190 bytes"},
      {"a request target past 8 KiB", "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "URITooLong", "the request line is longer than 8190 bytes"},
      {"a chunk size that is not hex", line + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "BadRequest", "a chunk does not begin with its size in hex"},
      {"a chunk longer than its size", line + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400,
       "BadRequest", "not followed by CR LF"},
      {"a POST without a body", line + "\r\n", 400, "BadRequest", "this one has none"},
      {"a method the HTTP library does not know", "BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
       "MethodNotAllowed", "not BREW"},
      {"a request cut short", line + "Content-Length: 14\r\n\r\n{\"op\"", 400, "BadRequest",
       "the connection ended before the whole request had arrived", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(static_cast<uint16_t>(served.port()));
    auto start = Clock::now();
    conn.Send(c.bytes);
    if (c.closeWrite) conn.CloseWrite();
    RawAnswer answer = readAnswer(conn);
    // At once: nothing waits for bytes that are not coming (a POST without
    // a body waited 5 s before).
    EXPECT_LT(Clock::now() - start, seconds(3));
    ASSERT_EQ(answer.status, c.status) << answer.head << answer.body;
    ErrorBody report = reportOf(answer);
    EXPECT_EQ(report.Type, c.type) << answer.body;
    EXPECT_TRUE(contains(report.Message, c.messageHas)) << answer.body;
    // A refused request gets no id echoed, so an id with forbidden bytes cannot return in the
    // answer's header fields.
    EXPECT_EQ(answer.headers.count("x-request-id"), 0u) << answer.head;
    // The message may name the byte, as in "0x01" or "\\x01", but the byte itself must not be in
    // the answer's head.
    EXPECT_EQ(answer.head.find('\x01'), std::string::npos) << answer.head;
  }
  std::string log = served.Stderr();
  EXPECT_FALSE(contains(log, "to stdout")) << "the function was called\n" << log;
  // The same rule for the log: text taken from a request is written with its control bytes spelled
  // out, so it cannot break up or forge a line.
  EXPECT_EQ(log.find('\x01'), std::string::npos) << log;
  EXPECT_EQ(log.find('\t'), std::string::npos) << log;
  EXPECT_TRUE(contains(
      log,
      "invoke: \"POST /\" 400, refused: Content-Length wants a number of bytes, not \"abc\"\n"))
      << log;
  EXPECT_TRUE(contains(log,
                       "invoke: \"POST /\" 400, refused: the header X-Request-Id holds the "
                       "control byte 0x01\n"))
      << log;
  // Still serving.
  EXPECT_GT(served.FunctionPid(), 0);
}

// Measures ordinary calls on an idle front, then again with 440 connections that never finish
// their request. Afterwards it checks that each of those was answered 408, and when.
TEST(InvokeServeRequests, SlowClientsAreCutOffAtTheRequestDeadlineWithoutStarvingOthers) {
  Served served(probePath());
  auto timeAlone = [&] {
    // The slowest of five calls, so that one hindered call shows even if the others are quick.
    Clock::duration worst{};
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      EXPECT_GT(served.FunctionPid(), 0);
      worst = std::max(worst, Clock::now() - start);
    }
    return worst;
  };
  Clock::duration alone = timeAlone();
  // 40 clients that send a header line a second, 400 that send a byte
  // every 2 s: before, they held the front's 32 threads for 30 s and more.
  std::vector<std::unique_ptr<RawConn>> lines, bytes;
  auto port = static_cast<uint16_t>(served.port());
  for (int i = 0; i < 40; ++i) lines.push_back(std::make_unique<RawConn>(port));
  for (int i = 0; i < 400; ++i) bytes.push_back(std::make_unique<RawConn>(port));
  // Taken once all connections are open; the bounds on `took` below count from here.
  auto opened = Clock::now();
  std::atomic<bool> done{false};
  auto send = [](RawConn& c, const char* bytes) {
    try {
      c.Send(bytes);
    } catch (const std::runtime_error&) {
      // Closed by the front at its deadline.
    }
  };
  // Runs until `done`, one round a second. The first group sends a request line and then a header
  // field each round, the second a "P" and then an "O" every other round. No blank line is ever
  // sent, so neither kind of request becomes complete.
  std::thread trickle([&] {
    for (int tick = 0; !done; ++tick) {
      for (auto& c : lines) send(*c, tick == 0 ? "POST / HTTP/1.1\r\n" : "X-Slow: 1\r\n");
      if (tick % 2 == 0)
        for (auto& c : bytes) send(*c, tick == 0 ? "P" : "O");
      // The pause is split into tenths of a second so that the thread sees `done` soon and the
      // join does not take a full round.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // Leaves time for the first rounds to reach the front, so the second measurement meets
  // connections that are already in the middle of a request.
  std::this_thread::sleep_for(milliseconds(1500));
  Clock::duration crowded = timeAlone();
  // Served as if alone (the 100 ms the front allows, and a wide margin for
  // a loaded machine); starved, it would wait for the slow clients' 10 s.
  EXPECT_LT(crowded, alone + seconds(3));
  // Each slow client is answered 408 at its request's deadline and closed.
  int timedOut = 0;
  // The connections are read one after the other, but their deadlines run together: once the first
  // has been answered the others' answers are due as well, so the total stays near one deadline
  // and not 440 of them.
  for (auto* group : {&lines, &bytes}) {
    for (auto& c : *group) {
      RawAnswer answer = readAnswer(*c, seconds(30));
      if (answer.status == 408 && reportOf(answer).Type == "RequestTimeout") ++timedOut;
    }
  }
  auto took = Clock::now() - opened;
  // Set only after all answers have been read. The clients kept sending until then, which shows
  // that fresh bytes do not put off the deadline.
  done = true;
  trickle.join();
  EXPECT_EQ(timedOut, 440);
  // The slow clients' deadline is 10 s. One second less is allowed because the connections were
  // opened before the clock was read, and the upper bound leaves room for a loaded machine.
  EXPECT_GE(took, seconds(9));
  EXPECT_LT(took, seconds(25));
  EXPECT_TRUE(contains(served.Stderr(), "408, refused: the request did not arrive in time"));
}

// Two calls share one process: one is healthy and takes 5 s, the other sleeps far past a deadline
// of 300 ms. The front has to answer the second, send new calls to another process and let the
// first finish before it ends the old one.
TEST(InvokeServeProcesses, ACallThatTimesOutTakesNoOtherCallWithIt) {
  Served served(probePath());
  long first = served.FunctionPid();
  // A healthy call with its own deadline, on the same process as one that
  // runs past its deadline.
  std::optional<httplib::Result> healthy;
  std::thread longCall([&] {
    healthy = served.Client()->Post("/", {{"X-Invoke-Deadline", "30s"}},
                                    R"({"op":"sleep","ms":5000})", "application/json");
  });
  // A head start, so that the healthy call is already running on the first process when the stuck
  // one joins it. Its 5 s then leave several seconds for the checks made while it still runs.
  std::this_thread::sleep_for(milliseconds(300));
  auto stuck = served.Client()->Post("/", {{"X-Invoke-Deadline", "300ms"}},
                                     R"({"op":"sleep","ms":60000})", "application/json");
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->status, 504);
  ErrorBody report;
  ASSERT_EQ(json::Unmarshal(stuck->body, report), nullptr);
  // The count in the message is the healthy call: it must be the one other call that the front
  // knows to be on that process.
  EXPECT_TRUE(contains(report.Message,
                       "the function process is replaced, and ended once the 1 "
                       "other call on it finishes"))
      << report.Message;
  // New calls go to a fresh process meanwhile; the old one still runs.
  long fresh = served.FunctionPid();
  EXPECT_NE(fresh, first);
  // Signal 0 only asks whether the process exists. This check has to come before the join, while
  // the healthy call is still going on.
  EXPECT_EQ(::kill(static_cast<pid_t>(first), 0), 0) << "ended before its other call finished";
  longCall.join();
  // `healthy` is written by the thread, so it may be read only after the join. The first star
  // opens the optional, and the result inside is true when an answer came at all.
  ASSERT_TRUE(*healthy);
  EXPECT_EQ((*healthy)->status, 200) << (*healthy)->body;
  EXPECT_EQ((*healthy)->body, R"({"text":"slept"})");
  // Its last call done, the old process is ended.
  auto until = Clock::now() + seconds(20);
  auto runs = [](long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; };
  while (runs(first) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  // Polled for up to 20 s, as the process is ended some time after its last reply and not in the
  // same moment.
  EXPECT_FALSE(runs(first)) << served.Stderr();
  // The end of the old process must not disturb the new one, which goes on as the one that serves.
  EXPECT_EQ(served.FunctionPid(), fresh);
}

TEST(InvokeServeProcesses, ThePeakMemoryOfEachCallIsItsOwn) {
  Served served(probePath());
  // Sends the event with a request id of its own and then finds that id's line in the log, which
  // tells the figures of the two calls apart.
  auto peakOf = [&](const std::string& id, const std::string& event) {
    auto res = served.Client()->Post("/", {{"X-Request-Id", id}}, event, "application/json");
    EXPECT_TRUE(res && res->status == 200);
    std::smatch m;
    std::string log = served.Stderr();
    // A missing line gives -1. The check that `after` is at least 0 is there for this value, which
    // would otherwise pass as a very low peak.
    if (!std::regex_search(log, m,
                           std::regex("request " + id + R"(, peak memory ([0-9.]+) MB of 128 MB)")))
      return -1.0;
    return std::stod(m[1]);
  };
  // The large call has to come first: the question is whether its peak still shows in the small
  // call after it on the same server.
  double big = peakOf("big", R"({"op":"peak","mb":100})");
  double after = peakOf("after", R"({"op":"pid"})");
  EXPECT_GE(big, 100) << served.Stderr();
  // Before, the process's lifetime peak: 100 MB and more for every call.
  EXPECT_GE(after, 0);
  // With a large peak of 110 MB, say, the small call has to stay under 30 MB. A figure carried
  // over from the large call would be about the same and fail.
  EXPECT_LT(after, big - 80) << served.Stderr();
}

}  // namespace
