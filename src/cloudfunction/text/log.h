// The logger: lines on standard error, each "YYYY/MM/DD HH:MM:SS " in local
// time, then the message, then a line end unless the message ends with one.
// Each line goes out in one write under one process-wide lock. The fatal
// forms write their line and end the process at once with status 1,
// abandoning whatever else is running.
#pragma once

#include <string>
#include <string_view>

#include "cloudfunction/text/format.h"

namespace cloudfunction::text::log {

// Writes one log line.
void Output(std::string_view message);

// Writes a line that carries its own form (no date-time prefix is added),
// with a line feed unless it ends with one, in one write under the same
// lock and to the same output as Output: for lines of another format, such
// as the handlers' JSON lines.
void OutputLine(std::string_view line);

// Where lines go; standard error unless a test redirects it.
void SetOutput(int fd);

// The date-time prefix for a given time, as lines carry it.
std::string Prefix(long long unixSeconds);

[[noreturn]] void Fatal(std::string_view message);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Output(Sprintf(format, args...));
}

template <class... A>
void Print(const A&... args) {
  Output(Sprint(args...));
}

template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(Sprintf(format, args...));
}

}  // namespace cloudfunction::text::log
