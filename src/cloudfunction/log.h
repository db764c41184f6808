// A logger for handlers: each call writes one line to standard error, in one
// write under one process-wide lock, so lines from handlers running at once
// never mix, and the logger may be called from any thread. Standard output
// stays the handler's own.
//
//   cloudfunction::log::Printf("order %v: %d lines", order.Id, order.Lines.size());
//   cloudfunction::log::Println(ctx, "charged", total);  // after the request id
//   cloudfunction::log::Warnf(ctx, "stock of %s low: %d", sku, left);
//   cloudfunction::log::With(ctx, {{"sku", sku}, {"left", left}}).Warnf("stock low");
//
// Printf formats as text::Sprintf does (%v, %s, %d, %%), Println as
// text::Sprintln (operands by %v with single spaces); Debugf, Infof, Warnf
// and Errorf format as Printf, at their level. The forms that take the
// invocation's Context add its request id; a Context without one (outside
// an invocation) adds nothing. With gives a Logger whose lines carry
// key-value fields of the handler's own, and the request id when given the
// Context; its Printf ... Errorf are the ones here.
//
// Two line formats, chosen by CLOUDFUNCTION_LOG_FORMAT:
//   text (the default): "YYYY/MM/DD HH:MM:SS " in local time, the request
//     id and a space, the level word and a space (not for Printf and
//     Println), the message, each field as a space and key=value, and a
//     line feed unless the message ends with one (then the fields come
//     before it). A text value is shown as it is, or as a JSON string when
//     it is empty or holds a space, '=', '"' or a control character; any
//     other value as its JSON:
//       2026/12/21 06:25:18 req-7 WARN stock low sku=tea left=3
//   json: one JSON object per line, keys in this order: "time" (UTC,
//     RFC 3339 with milliseconds), "level", "requestId" (left out when
//     there is none), "message" (one line feed at its end dropped), then
//     the fields under their own keys, their values as JSON (a field named
//     like one of the line's own keys is written as "field." and its key):
//       {"time":"2026-12-21T06:25:18.042Z","level":"WARN","requestId":"req-7","message":"stock
//       low","sku":"tea","left":3}
// Lines below CLOUDFUNCTION_LOG_LEVEL (debug, info, warn or error; info by
// default) are not written; Printf and Println are at info. Both variables
// are read once, before the program's own static initialisers run; an
// invocation's environment does not change them. A value that is not one
// of the words (in any case) is named in one line of the text format when
// they are read, and the default is used.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/text/format.h"

namespace cloudfunction::log {

enum class Level { Debug, Info, Warn, Error };
enum class Format { Text, Json };

// "DEBUG", "INFO", "WARN", "ERROR": the level's word in both formats.
std::string_view LevelWord(Level level);

struct Options {
  Format format = Format::Text;
  Level minimum = Level::Info;
};

// The options that the values of CLOUDFUNCTION_LOG_FORMAT and
// CLOUDFUNCTION_LOG_LEVEL give (an absent variable is passed as empty),
// and the line that names a value not understood ("" when both are).
struct ReadOptions {
  Options options;
  std::string complaint;
};
ReadOptions ParseOptions(std::string_view format, std::string_view level);

// The options in effect: those read from the environment at start-up,
// unless SetOptions chose others since (tests, or a program that decides
// in code). Safe from any thread.
Options CurrentOptions();
void SetOptions(Options options);

// Whether a line at `level` is written under the options in effect.
bool Enabled(Level level);

// One key and value of the handler's own on a log line. The value is kept
// as JSON: text as a JSON string, numbers and booleans as themselves,
// records and containers as json::Marshal writes them (a value that JSON
// cannot hold, such as a NaN, as the text of that failure).
class Field {
 public:
  template <class T>
  Field(std::string_view key, const T& value) : key_(key) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text_ = std::string_view(value);
      isText_ = true;
      json::detail::appendString(json_, text_);
    } else if (errors::Error err = json::Marshal(value, json_)) {
      json_.clear();
      json::detail::appendString(json_, err->Error());
    }
  }

  const std::string& Key() const { return key_; }
  // The value as JSON.
  const std::string& Json() const { return json_; }
  // The value as a text line shows it (the header comment).
  std::string Text() const;

 private:
  std::string key_;
  std::string json_;
  std::string text_;
  bool isText_ = false;
};

// One line as the logger makes it, before its format and time are added:
// what the test harness hands back (cloudfunction/testing.h).
struct Line {
  Level Severity = Level::Info;
  // False for Printf and Println, whose text lines show no level word.
  bool LevelShown = true;
  std::string RequestId;
  // The formatted message, one line feed at its end dropped.
  std::string Message;
  std::vector<Field> Fields;

  // The line as the text format writes it, without the date and time:
  // "req-7 WARN stock low sku=tea left=3\n".
  std::string Text() const;
};

namespace logdetail {

// Whether the text line shows the level word: not for Printf and Println,
// whose lines keep their plain form.
enum class Shown { plain, withLevel };

// The request id of the invocation that `ctx` belongs to; empty outside an
// invocation.
std::string requestId(const functioncontext::ContextPtr& ctx);

// Writes one line of the message at `level` in the format in effect, with
// the handler's fields.
void write(Level level, Shown shown, std::string_view requestId, std::string_view message,
           std::span<const Field> fields = {});

template <class... A>
void formatted(Level level, Shown shown, std::string_view requestId, std::span<const Field> fields,
               std::string_view format, const A&... args) {
  if (!Enabled(level)) return;
  write(level, shown, requestId, text::Sprintf(format, args...), fields);
}

template <class... A>
void formatted(Level level, Shown shown, const functioncontext::ContextPtr* ctx,
               std::string_view format, const A&... args) {
  if (!Enabled(level)) return;
  write(level, shown, ctx == nullptr ? std::string() : requestId(*ctx),
        text::Sprintf(format, args...));
}

// While set, every line goes to `capture` instead of the output (the test
// harness sets it for the length of one call); null puts the output back.
// Safe from any thread.
void SetCapture(std::function<void(Line)> capture);

}  // namespace logdetail

// Lines with fields of the handler's own (and the request id of the
// Context it was made with): a value, cheap to copy and to drop, that a
// handler can make once and log through several times.
//
//   auto lg = cloudfunction::log::With(ctx, {{"order", order.id}});
//   lg.Infof("priced: %d cents", total);
//   lg.With({{"sku", line.sku}}).Warnf("out of stock");
class Logger {
 public:
  Logger() = default;
  Logger(std::string requestId, std::vector<Field> fields)
      : requestId_(std::move(requestId)), fields_(std::move(fields)) {}

  // The same lines with more fields; a key given again takes the new value.
  Logger With(std::initializer_list<Field> fields) const;

  const std::vector<Field>& Fields() const { return fields_; }

  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    logdetail::formatted(Level::Info, logdetail::Shown::plain, requestId_, fields_, format,
                         args...);
  }
  template <class... A>
  void Println(const A&... args) const {
    if (!Enabled(Level::Info)) return;
    logdetail::write(Level::Info, logdetail::Shown::plain, requestId_, text::Sprintln(args...),
                     fields_);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    logdetail::formatted(Level::Debug, logdetail::Shown::withLevel, requestId_, fields_, format,
                         args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    logdetail::formatted(Level::Info, logdetail::Shown::withLevel, requestId_, fields_, format,
                         args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    logdetail::formatted(Level::Warn, logdetail::Shown::withLevel, requestId_, fields_, format,
                         args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    logdetail::formatted(Level::Error, logdetail::Shown::withLevel, requestId_, fields_, format,
                         args...);
  }

 private:
  std::string requestId_;
  std::vector<Field> fields_;
};

// A Logger whose lines carry `fields` (a key given twice keeps its last
// value), and with the Context, the invocation's request id.
Logger With(std::initializer_list<Field> fields);
Logger With(const functioncontext::ContextPtr& ctx, std::initializer_list<Field> fields = {});

template <class... A>
void Printf(std::string_view format, const A&... args) {
  logdetail::formatted(Level::Info, logdetail::Shown::plain, nullptr, format, args...);
}

template <class... A>
void Println(const A&... args) {
  if (!Enabled(Level::Info)) return;
  logdetail::write(Level::Info, logdetail::Shown::plain, "", text::Sprintln(args...));
}

template <class... A>
void Printf(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  logdetail::formatted(Level::Info, logdetail::Shown::plain, &ctx, format, args...);
}

template <class... A>
void Println(const functioncontext::ContextPtr& ctx, const A&... args) {
  if (!Enabled(Level::Info)) return;
  logdetail::write(Level::Info, logdetail::Shown::plain, logdetail::requestId(ctx),
                   text::Sprintln(args...));
}

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  logdetail::formatted(Level::Debug, logdetail::Shown::withLevel, nullptr, format, args...);
}
template <class... A>
void Debugf(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  logdetail::formatted(Level::Debug, logdetail::Shown::withLevel, &ctx, format, args...);
}

template <class... A>
void Infof(std::string_view format, const A&... args) {
  logdetail::formatted(Level::Info, logdetail::Shown::withLevel, nullptr, format, args...);
}
template <class... A>
void Infof(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  logdetail::formatted(Level::Info, logdetail::Shown::withLevel, &ctx, format, args...);
}

template <class... A>
void Warnf(std::string_view format, const A&... args) {
  logdetail::formatted(Level::Warn, logdetail::Shown::withLevel, nullptr, format, args...);
}
template <class... A>
void Warnf(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  logdetail::formatted(Level::Warn, logdetail::Shown::withLevel, &ctx, format, args...);
}

template <class... A>
void Errorf(std::string_view format, const A&... args) {
  logdetail::formatted(Level::Error, logdetail::Shown::withLevel, nullptr, format, args...);
}
template <class... A>
void Errorf(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  logdetail::formatted(Level::Error, logdetail::Shown::withLevel, &ctx, format, args...);
}

}  // namespace cloudfunction::log
