/*
 * Builds each log line completely in memory, then hands it to WriteAll in one call while holding
 * the shared lock, so lines from concurrent threads do not interleave. The descriptor is atomic,
 * so SetOutput can change it without that lock.
 */
#include "cloudfunction/text/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "cloudfunction/environment/environment.h"

namespace cloudfunction::text::log {
namespace {

std::atomic<int> outputFd{2};

std::mutex& lineLock() {
  // The mutex is never deleted, so threads still logging while static objects are destroyed at
  // exit find it usable.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

void SetOutput(int fd) { outputFd.store(fd); }

std::string Prefix(long long unixSeconds) {
  time_t seconds = static_cast<time_t>(unixSeconds);
  struct tm local {};
  {
    // The C library reads TZ from the environment for local time.
    std::shared_lock guard(environment::lock());
    localtime_r(&seconds, &local);
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

void Output(std::string_view message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = Prefix(now.tv_sec);
  line.append(message);
  // The prefix keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard guard(lineLock());
  WriteAll(outputFd.load(), line);
}

void OutputLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    std::lock_guard guard(lineLock());
    WriteAll(outputFd.load(), line);
    return;
  }
  std::string ended(line);
  ended.push_back('\n');
  std::lock_guard guard(lineLock());
  WriteAll(outputFd.load(), ended);
}

void Fatal(std::string_view message) {
  Output(message);
  // _exit runs no atexit handlers or static destructors, which could block on threads still
  // running.
  _exit(1);
}

}  // namespace cloudfunction::text::log
