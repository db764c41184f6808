// What a throw costs with the chain capture of crash reports and without it.
//
// Each iteration calls down `depth` frames, throws an int and catches it at
// the top: a throw and its catch, unwinding `depth` frames. The capture mode
// is switched per benchmark: Off (the hook only passes the throw on),
// FramePointers (the default) and Unwinder. FromLibrary throws from inside
// the standard library (std::thread::join on no thread), where the default
// mode falls back to the unwinder, as it does for any thrower that keeps no
// frame pointer. Walk_* time the walk alone over a full chain of 32
// addresses. CrashReport is the other side: building a report (message,
// then symbolised frames) for a recorded crash.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <system_error>
#include <thread>

#include "cloudfunction/crash/panic.h"
#include "cloudfunction/crash/throw_capture.h"

namespace {

using cloudfunction::throwcapture::CaptureMode;

[[gnu::noinline]] int throwAt(int depth) {
  if (depth == 0) throw 1;
  int below = throwAt(depth - 1);
  asm volatile("" : "+r"(below));  // keeps the call out of tail position
  return below + 1;
}

void throwAndCatch(benchmark::State& state, CaptureMode mode) {
  cloudfunction::throwcapture::setCaptureMode(mode);
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(throwAt(depth));
    } catch (int caught) {
      benchmark::DoNotOptimize(caught);
    }
  }
  cloudfunction::throwcapture::setCaptureMode(CaptureMode::FramePointers);
}

void Throw_CaptureOff(benchmark::State& state) { throwAndCatch(state, CaptureMode::Off); }
void Throw_FramePointers(benchmark::State& state) {
  throwAndCatch(state, CaptureMode::FramePointers);
}
void Throw_Unwinder(benchmark::State& state) { throwAndCatch(state, CaptureMode::Unwinder); }

BENCHMARK(Throw_CaptureOff)->Arg(0)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(Throw_FramePointers)->Arg(0)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(Throw_Unwinder)->Arg(0)->Arg(8)->Arg(32)->Arg(128);

[[gnu::noinline]] int libraryThrowAt(int depth) {
  if (depth == 0) std::thread().join();  // throws std::system_error from the library
  int below = depth == 0 ? 0 : libraryThrowAt(depth - 1);
  asm volatile("" : "+r"(below));
  return below + 1;
}

void libraryThrowAndCatch(benchmark::State& state, CaptureMode mode) {
  cloudfunction::throwcapture::setCaptureMode(mode);
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(libraryThrowAt(depth));
    } catch (const std::system_error& caught) {
      benchmark::DoNotOptimize(&caught);
    }
  }
  cloudfunction::throwcapture::setCaptureMode(CaptureMode::FramePointers);
}

void FromLibrary_CaptureOff(benchmark::State& state) {
  libraryThrowAndCatch(state, CaptureMode::Off);
}
void FromLibrary_FramePointers(benchmark::State& state) {
  libraryThrowAndCatch(state, CaptureMode::FramePointers);
}
BENCHMARK(FromLibrary_CaptureOff)->Arg(0)->Arg(8)->Arg(32);
BENCHMARK(FromLibrary_FramePointers)->Arg(0)->Arg(8)->Arg(32);

// The same, with every thread throwing at once: the records of concurrent
// throws share one sharded table.
BENCHMARK(Throw_FramePointers)->Arg(8)->ThreadRange(1, 8)->UseRealTime();

// The walk alone, 40 frames down, so that it fills its 32 addresses.
[[gnu::noinline]] std::size_t captureAt(int depth) {
  if (depth > 0) {
    std::size_t count = captureAt(depth - 1);
    asm volatile("" : "+r"(count));
    return count;
  }
  std::uintptr_t addresses[cloudfunction::throwcapture::kMaxReturnAddresses];
  return cloudfunction::throwcapture::captureCallers(addresses, std::size(addresses), 0);
}

void walk(benchmark::State& state, CaptureMode mode) {
  cloudfunction::throwcapture::setCaptureMode(mode);
  for (auto _ : state) benchmark::DoNotOptimize(captureAt(40));
  cloudfunction::throwcapture::setCaptureMode(CaptureMode::FramePointers);
}
void Walk_FramePointers(benchmark::State& state) { walk(state, CaptureMode::FramePointers); }
void Walk_Unwinder(benchmark::State& state) { walk(state, CaptureMode::Unwinder); }
BENCHMARK(Walk_FramePointers);
BENCHMARK(Walk_Unwinder);

void CrashReport(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      throwAt(depth);
    } catch (...) {
      cloudfunction::panicInfo info = cloudfunction::getPanicInfo();
      benchmark::DoNotOptimize(info);
    }
  }
}
BENCHMARK(CrashReport)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
