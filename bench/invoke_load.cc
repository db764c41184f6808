// Sends greeting Invokes to a server that is already running, one in
// flight on one connection, and checks each answer's Seq: the load under
// which a profiler or the allocation counter looks at a server per call.
//
//   bench_invoke_load PORT WARM CALLS [MARK]
//
// After WARM calls and again after CALLS more, on the same connection,
// runs the shell command MARK with "begin" and then "end" appended (for
// example, to zero and dump callgrind's counts, or to read alloc_count.c's
// counter), so that the figures leave out the start and the first calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "wire_client.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_invoke_load PORT WARM CALLS [MARK]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto warm = static_cast<std::size_t>(std::atol(argv[2]));
  const auto count = warm + static_cast<std::size_t>(std::atol(argv[3]));
  const std::string mark = argc == 5 ? argv[4] : "";
  auto calls = bench::invokeCalls(bench::invokeRequest(bench::greetingEvent("World", "Hi")), count);
  int fd = -1;
  // A server under a profiler takes a while to listen.
  for (int tries = 0; fd < 0 && tries < 600; ++tries) {
    fd = bench::dialLoopback(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) {
    std::fprintf(stderr, "bench_invoke_load: cannot connect\n");
    return 1;
  }
  auto runMark = [&](const char* when) {
    if (!mark.empty() && std::system((mark + " " + when).c_str()) != 0) {
      std::fprintf(stderr, "bench_invoke_load: %s %s failed\n", mark.c_str(), when);
      std::exit(1);
    }
  };
  bench::ResponseReader reader(fd);
  bench::ResponseReader::Answer answer;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == warm) runMark("begin");
    if (!bench::sendAll(fd, calls[i]) || !reader.Next(answer) || answer.seq != i + 1 ||
        answer.failed) {
      std::fprintf(stderr, "bench_invoke_load: call %zu failed\n", i + 1);
      return 1;
    }
  }
  runMark("end");
  ::close(fd);
  return 0;
}
