// A logger for handlers: each call writes one line to standard error,
// "YYYY/MM/DD HH:MM:SS " in local time, then the message, then a line feed
// unless the message ends with one. A line goes out in one write under one
// process-wide lock, so lines from handlers running at once never mix, and
// the logger may be called from any thread. Standard output stays the
// handler's own.
//
//   cloudfunction::log::Printf("order %v: %d lines", order.Id, order.Lines.size());
//   cloudfunction::log::Println(ctx, "charged", total);  // after the request id
//
// Printf formats as text::Sprintf does (%v, %s, %d, %%), Println as
// text::Sprintln (operands by %v with single spaces). The forms that take
// the invocation's Context put its request id, then one space, before the
// message; a Context without one (outside an invocation) adds nothing.
#pragma once

#include <string>
#include <string_view>

#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::log {

// The request id of the invocation that `ctx` belongs to, and a space;
// empty outside an invocation.
inline std::string requestPrefix(const functioncontext::ContextPtr& ctx) {
  if (ctx == nullptr) return "";
  auto lc = functioncontext::FromContext(*ctx);
  if (lc == nullptr || lc->RequestID.empty()) return "";
  return lc->RequestID + " ";
}

template <class... A>
void Printf(std::string_view format, const A&... args) {
  text::log::Output(text::Sprintf(format, args...));
}

template <class... A>
void Println(const A&... args) {
  text::log::Output(text::Sprintln(args...));
}

template <class... A>
void Printf(const functioncontext::ContextPtr& ctx, std::string_view format, const A&... args) {
  text::log::Output(requestPrefix(ctx) + text::Sprintf(format, args...));
}

template <class... A>
void Println(const functioncontext::ContextPtr& ctx, const A&... args) {
  text::log::Output(requestPrefix(ctx) + text::Sprintln(args...));
}

}  // namespace cloudfunction::log
