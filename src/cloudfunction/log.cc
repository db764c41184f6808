/*
 * Turns a level, a message and its fields into one log line, as text or as JSON, and hands it to
 * the text log. Format and minimum level are process-wide, taken from two environment variables on
 * first use and replaceable afterwards. A logger carries a request id and collected fields. The
 * write step gives the line to a capture callback if one is set, and otherwise formats it by the
 * current options. It does not look at the minimum level; that test is separate and belongs before
 * it.
 */
#include "cloudfunction/log.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cloudfunction/environment/environment.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/encode.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::log {
namespace {

constexpr std::string_view kFormatVariable = "CLOUDFUNCTION_LOG_FORMAT";
constexpr std::string_view kLevelVariable = "CLOUDFUNCTION_LOG_LEVEL";

// Only value is folded to lower case, so word must be given in lower case. Folding is ASCII only
// and nothing is trimmed: "WARN" matches "warn", " warn" does not.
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

// For example: log: CLOUDFUNCTION_LOG_LEVEL is "loud": expected debug, info, warn or error; using
// info. The last word is plain text from the caller and has to agree with the default in Options.
std::string complaintAbout(std::string_view variable, std::string_view value,
                           std::string_view expected, std::string_view used) {
  std::string line = "log: ";
  line.append(variable).append(" is ");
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

State& state() {
  // Never deleted, so that lines written during static destruction still find their options.
  static State* const made = [] {
    ReadOptions read = ParseOptions(environment::Get(kFormatVariable).value_or(""),
                                    environment::Get(kLevelVariable).value_or(""));
    auto* s = new State{{read.options.format}, {read.options.minimum}};
    // Goes straight to the text log: write() would call state() again while this static is still
    // being initialised.
    if (!read.complaint.empty()) text::log::Output(read.complaint);
    return s;
  }();
  return *made;
}

// Priorities up to 100 are reserved for the implementation, so 101 is the earliest usable. What
// state() calls here cannot rely on globals that ordinary initialisers construct.
__attribute__((constructor(101))) void readOptionsEarly() { (void)state(); }

// "2026-12-21T06:25:18.042Z": the instant in UTC, to the millisecond.
void appendUtcTime(std::string& out, const struct timespec& now) {
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  char buf[40];
  // Years count from 1900 and months from 0. Nanoseconds are cut, not rounded: 999999999 gives
  // 999, never a four-digit 1000.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        static_cast<int>(now.tv_nsec / 1000000));
  out.append(buf, static_cast<size_t>(n));
}

// The keys a JSON line has of its own; a field of the same name is written
// under "field." and its name.
bool ownKey(std::string_view key) {
  // "requestId" counts even when the line has no id, so a field's key does not vary from line to
  // line.
  return key == "time" || key == "level" || key == "requestId" || key == "message";
}

// A Warn line "slow\n" with no request id and a field level=3 ends in
// "level":"WARN","message":"slow","field.level":3}.
std::string jsonLine(Level level, std::string_view requestId, std::string_view message,
                     std::span<const Field> fields) {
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
  for (const Field& f : fields) {
    line.push_back(',');
    json::detail::appendString(line, ownKey(f.Key()) ? "field." + f.Key() : f.Key());
    line.push_back(':');
    // Appended unescaped, so a field's Json() must already be a complete JSON value.
    line.append(f.Json());
  }
  line.append("}\n");
  return line;
}

// The text line after its date and time: request id, level word, message,
// fields, line feed.
std::string textLine(Level level, logdetail::Shown shown, std::string_view requestId,
                     std::string_view message, std::span<const Field> fields) {
  std::string line;
  if (!requestId.empty()) line.append(requestId).push_back(' ');
  if (shown == logdetail::Shown::withLevel) line.append(LevelWord(level)).push_back(' ');
  const bool ended = !message.empty() && message.back() == '\n';
  // Without this the fields would land on a line of their own. Id "r1", Info, "done\n" and n=3
  // give "r1 INFO done n=3\n".
  if (ended) message.remove_suffix(1);
  line.append(message);
  for (const Field& f : fields) line.append(" ").append(f.Key()).append("=").append(f.Text());
  line.push_back('\n');
  return line;
}

// Fields in the order first given, a key given again keeping its last value.
void addFields(std::vector<Field>& to, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    // Searches what was already added too, so repeats within one list also collapse. a=1 b=2 with
    // a=3 c=4 added becomes a=3 b=2 c=4.
    auto same =
        std::find_if(to.begin(), to.end(), [&](const Field& g) { return g.Key() == f.Key(); });
    if (same != to.end())
      *same = f;
    else
      to.push_back(f);
  }
}

// The test harness's capture, while one is set.
struct Capture {
  std::mutex lock;
  std::function<void(Line)> take;
  // Lets write() skip the lock while no capture is set; take itself is touched only under the
  // lock.
  std::atomic<bool> set{false};
};

Capture& capture() {
  static Capture* const made = new Capture;
  return *made;
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

// The two settings are judged separately: an empty one keeps its default silently, an unknown one
// keeps it and adds a complaint.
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
  return {s.format.load(std::memory_order_relaxed), s.minimum.load(std::memory_order_relaxed)};
}

void SetOptions(Options options) {
  // Getting the state first makes the environment be read before the stores, so it cannot
  // overwrite them later. The stores are separate: another thread may briefly see the new format
  // with the old minimum.
  State& s = state();
  s.format.store(options.format, std::memory_order_relaxed);
  s.minimum.store(options.minimum, std::memory_order_relaxed);
}

// Relies on the enumerators of Level rising with severity.
bool Enabled(Level level) {
  return static_cast<int>(level) >=
         static_cast<int>(state().minimum.load(std::memory_order_relaxed));
}

std::string Field::Text() const {
  if (!isText_) return json_;
  // Text that is empty or would blur the key=value pairs is shown in its JSON form instead. The
  // unsigned cast keeps UTF-8 bytes from 0x80 up from comparing as negative and passing for
  // control characters.
  const bool plain = !text_.empty() && std::none_of(text_.begin(), text_.end(), [](char c) {
    return c == ' ' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return plain ? text_ : json_;
}

std::string Line::Text() const {
  return textLine(Severity, LevelShown ? logdetail::Shown::withLevel : logdetail::Shown::plain,
                  RequestId, Message, Fields);
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  // Works on a copy, so the logger it is called on keeps its own fields.
  Logger more = *this;
  addFields(more.fields_, fields);
  return more;
}

Logger With(std::initializer_list<Field> fields) { return Logger().With(fields); }

Logger With(const functioncontext::ContextPtr& ctx, std::initializer_list<Field> fields) {
  return Logger(logdetail::requestId(ctx), {}).With(fields);
}

namespace logdetail {

void SetCapture(std::function<void(Line)> take) {
  Capture& c = capture();
  // Waits for a line being handed over, so the old callback is no longer running once this
  // returns. An empty function turns capture off.
  std::lock_guard hold(c.lock);
  c.take = std::move(take);
  c.set.store(c.take != nullptr, std::memory_order_release);
}

std::string requestId(const functioncontext::ContextPtr& ctx) {
  if (ctx == nullptr) return "";
  auto lc = functioncontext::FromContext(*ctx);
  if (lc == nullptr) return "";
  return lc->RequestID;
}

void write(Level level, Shown shown, std::string_view requestId, std::string_view message,
           std::span<const Field> fields) {
  if (Capture& c = capture(); c.set.load(std::memory_order_acquire)) {
    std::lock_guard hold(c.lock);
    // Checked again because the capture may have been removed between the flag test and the lock;
    // the line then goes to the normal output.
    if (c.take) {
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      // Runs with the lock held, so lines arrive one at a time and the callback must not log or
      // call SetCapture itself. The strings are copied, so it may keep the Line.
      c.take(Line{level, shown == Shown::withLevel, std::string(requestId), std::string(message),
                  std::vector<Field>(fields.begin(), fields.end())});
      return;
    }
  }
  if (state().format.load(std::memory_order_relaxed) == Format::Json) {
    // A JSON line carries its own time, while a text line leaves date and time to Output.
    text::log::OutputLine(jsonLine(level, requestId, message, fields));
    return;
  }
  text::log::Output(textLine(level, shown, requestId, message, fields));
}

}  // namespace logdetail
}  // namespace cloudfunction::log
