// What writing the unordered containers costs: they are sorted first, so
// that a reply never shows hash order. Each pair writes the same elements
// from the ordered (or plain) container and from the unordered one; the
// ratio within a pair is the price of the sort.
//
//   build-bench/bench/json_containers_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"

namespace {

namespace json = cloudfunction::json;

struct Point {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Point&) const = default;
  bool operator<(const Point& o) const { return x < o.x || (x == o.x && y < o.y); }
  CLOUDFUNCTION_FIELDS(Point, x, y)
};
struct PointHash {
  size_t operator()(const Point& p) const { return std::hash<int64_t>()(p.x * 1000003 + p.y); }
};

std::string key(int64_t i) { return "key-" + std::to_string(i * 7919 % 100003); }

template <class C>
void write(benchmark::State& state, const C& container) {
  std::string out;
  for (auto _ : state) {
    if (json::Marshal(container, out) != nullptr) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(container.size()));
}

void Map_Ordered(benchmark::State& state) {
  std::map<std::string, int64_t> m;
  for (int64_t i = 0; i < state.range(0); ++i) m[key(i)] = i;
  write(state, m);
}
void Map_Unordered(benchmark::State& state) {
  std::unordered_map<std::string, int64_t> m;
  for (int64_t i = 0; i < state.range(0); ++i) m[key(i)] = i;
  write(state, m);
}
void Numbers_Set(benchmark::State& state) {
  std::set<int64_t> s;
  for (int64_t i = 0; i < state.range(0); ++i) s.insert(i * 7919 % 100003);
  write(state, s);
}
void Numbers_UnorderedSet(benchmark::State& state) {
  std::unordered_set<int64_t> s;
  for (int64_t i = 0; i < state.range(0); ++i) s.insert(i * 7919 % 100003);
  write(state, s);
}
void Records_Set(benchmark::State& state) {
  std::set<Point> s;
  for (int64_t i = 0; i < state.range(0); ++i) s.insert({i * 7919 % 100003, i});
  write(state, s);
}
// Records have no order of their own here: sorted by their JSON text.
void Records_UnorderedSet(benchmark::State& state) {
  std::unordered_set<Point, PointHash> s;
  for (int64_t i = 0; i < state.range(0); ++i) s.insert({i * 7919 % 100003, i});
  write(state, s);
}

BENCHMARK(Map_Ordered)->Arg(16)->Arg(1000);
BENCHMARK(Map_Unordered)->Arg(16)->Arg(1000);
BENCHMARK(Numbers_Set)->Arg(16)->Arg(1000);
BENCHMARK(Numbers_UnorderedSet)->Arg(16)->Arg(1000);
BENCHMARK(Records_Set)->Arg(16)->Arg(1000);
BENCHMARK(Records_UnorderedSet)->Arg(16)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
