// What a batch of new environment variables costs: environment::Set against
// the C library's setenv, for batches of growing size, each measured in a
// child process of its own so that every batch starts from the same
// environment. Time per name that stays flat as the batch grows is linear
// in the batch; time per name that doubles with it is quadratic.
//   environment_bench [LARGEST]   (default 80000; setenv stops at 40000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloudfunction/environment/environment.h"

namespace {

// Milliseconds to set `count` new names, measured in a child.
double batchMs(int count, bool library) {
  int pipe[2];
  if (::pipe(pipe) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back("BENCH_VARIABLE_" + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
      if (library)
        ::setenv(name.c_str(), "value", 1);
      else
        cloudfunction::environment::Set(name, "value");
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ssize_t written = ::write(pipe[1], &ms, sizeof ms);
    ::_exit(written == sizeof ms ? 0 : 1);
  }
  ::close(pipe[1]);
  double ms = -1;
  if (::read(pipe[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 80000;
  std::printf("%-10s %22s %22s\n", "new names", "environment::Set", "setenv");
  for (int count = 10000; count <= largest; count *= 2) {
    const double ours = batchMs(count, false);
    std::printf("%-10d %10.1f ms %6.0f ns/name", count, ours, ours * 1e6 / count);
    if (count <= 40000) {
      const double theirs = batchMs(count, true);
      std::printf(" %10.1f ms %6.0f ns/name", theirs, theirs * 1e6 / count);
    }
    std::printf("\n");
  }
  return 0;
}
