// A visit counter: the event names a page, the reply counts the visits of
// that page since the process started. The page "/crash" crashes the
// handler, so that the package test can read a crash report of the
// packaged function.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"

namespace cf = cloudfunction;

struct Visit {
  std::string Page;
  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Page", &Visit::Page).Json("page"));
  }
};

struct Count {
  std::string Page;
  int64_t Visits = 0;
  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Page", &Count::Page).Json("page"),
                              cf::record::field("Visits", &Count::Visits).Json("visits"));
  }
};

inline std::pair<Count, cf::errors::Error> countVisit(const Visit& visit) {
  static std::mutex lock;
  static std::map<std::string, int64_t> seen;
  if (visit.Page.empty()) return {{}, cf::errors::New("no page")};
  if (visit.Page == "/crash") throw std::runtime_error("asked to crash");
  std::lock_guard guard(lock);
  return {{visit.Page, ++seen[visit.Page]}, nullptr};
}
