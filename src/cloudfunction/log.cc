/*
 * Turns a message, its level and an optional request id into one log line, in the text or the JSON
 * format. The format and minimum level sit in one process-wide State, filled by ParseOptions from
 * two environment variables and replaceable through SetOptions. The templates in log.h ask Enabled
 * first and then call write, which picks the format and hands the line to text::log. write itself
 * filters nothing, so a new caller must make the Enabled test too.
 */
#include "cloudfunction/log.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "cloudfunction/environment/environment.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/encode.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::log {
namespace {

constexpr std::string_view kFormatVariable = "CLOUDFUNCTION_LOG_FORMAT";
constexpr std::string_view kLevelVariable = "CLOUDFUNCTION_LOG_LEVEL";

// Folds ASCII capitals in value only, so word must be given in lower case. "JSON" matches "json",
// while "json " fails on its length.
bool sameWord(std::string_view value, std::string_view word) {
  if (value.size() != word.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::optional<Format> formatNamed(std::string_view value) {
  if (sameWord(value, "text")) return Format::Text;
  if (sameWord(value, "json")) return Format::Json;
  return std::nullopt;
}

std::optional<Level> levelNamed(std::string_view value) {
  if (sameWord(value, "debug")) return Level::Debug;
  if (sameWord(value, "info")) return Level::Info;
  if (sameWord(value, "warn")) return Level::Warn;
  if (sameWord(value, "error")) return Level::Error;
  return std::nullopt;
}

std::string complaintAbout(std::string_view variable, std::string_view value,
                           std::string_view expected, std::string_view used) {
  std::string line = "log: ";
  line.append(variable).append(" is ");
  // Quoting as a JSON string escapes a line feed in the value, so the complaint stays on one line.
  json::detail::appendString(line, value);
  line.append(": expected ").append(expected).append("; using ").append(used);
  return line;
}

// The options in effect, as two atomics: a line reads both without a lock.
// Filled from the environment on first use, which the constructor below
// makes happen before the program's own static initialisers, so that an
// invocation's environment (written later) cannot change them.
struct State {
  std::atomic<Format> format;
  std::atomic<Level> minimum;
};

// Built once, even when threads race to the first call, and never deleted, so code that logs while
// static objects are being destroyed still finds it.
State& state() {
  static State* const made = [] {
    ReadOptions read = ParseOptions(environment::Get(kFormatVariable).value_or(""),
                                    environment::Get(kLevelVariable).value_or(""));
    auto* s = new State{{read.options.format}, {read.options.minimum}};
    // Goes to text::log directly, because write would call state() again while this initialiser is
    // still running.
    if (!read.complaint.empty()) text::log::Output(read.complaint);
    return s;
  }();
  return *made;
}

// Priorities up to 100 are reserved for the implementation, so 101 is the earliest a program may
// ask for.
__attribute__((constructor(101))) void readOptionsEarly() { (void)state(); }

// "2026-12-21T06:25:18.042Z": the instant in UTC, to the millisecond.
void appendUtcTime(std::string& out, const struct timespec& now) {
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  char buf[40];
  // The tm fields count years from 1900 and months from 0. Nanoseconds are cut, not rounded:
  // 42,999,999 gives .042.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        static_cast<int>(now.tv_nsec / 1000000));
  out.append(buf, static_cast<size_t>(n));
}

std::string jsonLine(Level level, std::string_view requestId, std::string_view message) {
  // Drops one line feed at most; a second one stays in the message, escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = R"({"time":")";
  appendUtcTime(line, now);
  line.append(R"(","level":")").append(LevelWord(level)).push_back('"');
  if (!requestId.empty()) {
    line.append(R"(,"requestId":)");
    json::detail::appendString(line, requestId);
  }
  line.append(R"(,"message":)");
  json::detail::appendString(line, message);
  line.append("}\n");
  return line;
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

// Leaves the State alone. An empty value keeps the default silently; an unknown one keeps it and
// adds a complaint, and two complaints are joined by "; ".
ReadOptions ParseOptions(std::string_view format, std::string_view level) {
  ReadOptions read;
  std::string complaints;
  if (!format.empty()) {
    if (auto f = formatNamed(format))
      read.options.format = *f;
    else
      complaints = complaintAbout(kFormatVariable, format, "text or json", "text");
  }
  if (!level.empty()) {
    if (auto l = levelNamed(level)) {
      read.options.minimum = *l;
    } else {
      if (!complaints.empty()) complaints.append("; ");
      complaints.append(
          complaintAbout(kLevelVariable, level, "debug, info, warn or error", "info"));
    }
  }
  read.complaint = std::move(complaints);
  return read;
}

Options CurrentOptions() {
  State& s = state();
  // These are two separate loads: while another thread is in SetOptions, the result can pair the
  // new format with the old minimum.
  return {s.format.load(std::memory_order_relaxed), s.minimum.load(std::memory_order_relaxed)};
}

void SetOptions(Options options) {
  State& s = state();
  s.format.store(options.format, std::memory_order_relaxed);
  s.minimum.store(options.minimum, std::memory_order_relaxed);
}

bool Enabled(Level level) {
  // Relies on Level being declared from least to most severe: Warn is 2 and passes a minimum of
  // Info, 1, while Debug, 0, does not.
  return static_cast<int>(level) >=
         static_cast<int>(state().minimum.load(std::memory_order_relaxed));
}

namespace logdetail {

std::string requestId(const functioncontext::ContextPtr& ctx) {
  if (ctx == nullptr) return "";
  auto lc = functioncontext::FromContext(*ctx);
  if (lc == nullptr) return "";
  return lc->RequestID;
}

// shown matters to the text format only, as a JSON line has its level in either case.
void write(Level level, Shown shown, std::string_view requestId, std::string_view message) {
  if (state().format.load(std::memory_order_relaxed) == Format::Json) {
    text::log::OutputLine(jsonLine(level, requestId, message));
    return;
  }
  std::string line;
  if (!requestId.empty()) line.append(requestId).push_back(' ');
  if (shown == Shown::withLevel) line.append(LevelWord(level)).push_back(' ');
  line.append(message);
  text::log::Output(line);
}

}  // namespace logdetail
}  // namespace cloudfunction::log
