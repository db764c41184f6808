// A test function whose handler sleeps as long as its event says
// ({"ms": N}) and then answers N, so that tests can tell calls that run side
// by side from calls that run in turn.
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "cloudfunction/entry.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace record = cloudfunction::record;

struct SleepEvent {
  int64_t Ms = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Ms", &SleepEvent::Ms).Json("ms"));
  }
};

std::pair<int64_t, errors::Error> sleepFor(const SleepEvent& event) {
  std::this_thread::sleep_for(std::chrono::milliseconds(event.Ms));
  return {event.Ms, nullptr};
}

int main() { cloudfunction::Start(sleepFor); }
