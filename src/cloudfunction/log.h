// A logger for handlers: each call writes one line to standard error, in one
// write under one process-wide lock, so lines from handlers running at once
// never mix, and the logger may be called from any thread. Standard output
// stays the handler's own.
//
//   cloudfunction::log::Printf("order %v: %d lines", order.Id, order.Lines.size());
//   cloudfunction::log::Println(ctx, "charged", total);  // after the request id
//   cloudfunction::log::Warnf(ctx, "stock of %s low: %d", sku, left);
//
// Printf formats as text::Sprintf does (%v, %s, %d, %%), Println as
// text::Sprintln (operands by %v with single spaces); Debugf, Infof, Warnf
// and Errorf format as Printf, at their level. The forms that take the
// invocation's Context add its request id; a Context without one (outside
// an invocation) adds nothing.
//
// Two line formats, chosen by CLOUDFUNCTION_LOG_FORMAT:
//   text (the default): "YYYY/MM/DD HH:MM:SS " in local time, the request
//     id and a space, the level word and a space (not for Printf and
//     Println), the message, and a line feed unless the message ends with
//     one:
//       2026/12/21 06:25:18 req-7 WARN stock of tea low: 3
//   json: one JSON object per line, keys in this order: "time" (UTC,
//     RFC 3339 with milliseconds), "level", "requestId" (left out when
//     there is none), "message" (one line feed at its end dropped):
//       {"time":"2026-12-21T06:25:18.042Z","level":"WARN","requestId":"req-7","message":"..."}
// Lines below CLOUDFUNCTION_LOG_LEVEL (debug, info, warn or error; info by
// default) are not written; Printf and Println are at info. Both variables
// are read once, before the program's own static initialisers run; an
// invocation's environment does not change them. A value that is not one
// of the words (in any case) is named in one line of the text format when
// they are read, and the default is used.
#pragma once

#include <string>
#include <string_view>

#include "cloudfunction/functioncontext/context.h"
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

namespace logdetail {

// Whether the text line shows the level word: not for Printf and Println,
// whose lines keep their plain form.
enum class Shown { plain, withLevel };

// The request id of the invocation that `ctx` belongs to; empty outside an
// invocation.
std::string requestId(const functioncontext::ContextPtr& ctx);

// Writes one line of the message at `level` in the format in effect.
void write(Level level, Shown shown, std::string_view requestId, std::string_view message);

template <class... A>
void formatted(Level level, Shown shown, const functioncontext::ContextPtr* ctx,
               std::string_view format, const A&... args) {
  if (!Enabled(level)) return;
  write(level, shown, ctx == nullptr ? std::string() : requestId(*ctx),
        text::Sprintf(format, args...));
}

}  // namespace logdetail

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
