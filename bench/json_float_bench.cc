// Float writes per second: the JSON writer against std::to_chars's own
// shortest form on the same values. Each benchmark writes a list of 1000
// values, comma-separated, into a reused text; the writer's figure is a
// json::Marshal of the list, to_chars's a loop over it. Value sets:
//   Spread  random bit patterns over every exponent
//   Large   magnitudes from 2^53 (2^24 for float32) up to 1e21: integers
//           with more digits than the value holds (nanosecond timestamps)
//   Short   decimals of a few digits (amounts, ratios)
//
//   build-bench/bench/json_float_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/json/json.h"

namespace {

namespace json = cloudfunction::json;

constexpr int kValues = 1000;

template <class F>
F fromBits(uint64_t bits) {
  F v;
  if constexpr (sizeof(F) == 8) {
    std::memcpy(&v, &bits, 8);
  } else {
    auto b = static_cast<uint32_t>(bits);
    std::memcpy(&v, &b, 4);
  }
  return v;
}

template <class F>
std::vector<F> spread() {
  std::mt19937_64 rng(25);
  std::vector<F> values;
  while (values.size() < kValues) {
    F v = fromBits<F>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  return values;
}

template <class F>
std::vector<F> large() {
  std::mt19937_64 rng(25);
  const double low = std::ldexp(1.0, std::numeric_limits<F>::digits);
  std::uniform_real_distribution<double> exponent(std::log10(low), 21);
  std::vector<F> values;
  for (int i = 0; i < kValues; ++i) values.push_back(static_cast<F>(std::pow(10, exponent(rng))));
  return values;
}

template <class F>
std::vector<F> shortDecimals() {
  std::mt19937_64 rng(25);
  std::uniform_int_distribution<int> cents(0, 999999);
  std::vector<F> values;
  for (int i = 0; i < kValues; ++i) values.push_back(static_cast<F>(cents(rng) / 100.0));
  return values;
}

template <class F>
void writer(benchmark::State& state, const std::vector<F>& values) {
  std::string out;
  for (auto _ : state) {
    if (json::Marshal(values, out) != nullptr) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

template <class F>
void toChars(benchmark::State& state, const std::vector<F>& values) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.push_back('[');
    for (F v : values) {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, end);
      out.push_back(',');
    }
    out.back() = ']';
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

// Each value set of width F, written by both.
template <class F>
void registerWidth(const std::string& width) {
  const std::pair<const char*, std::vector<F>> sets[] = {
      {"Spread", spread<F>()}, {"Large", large<F>()}, {"Short", shortDecimals<F>()}};
  for (const auto& [name, values] : sets) {
    const std::string prefix = width + "_" + name;
    benchmark::RegisterBenchmark((prefix + "_Writer").c_str(),
                                 [values = values](benchmark::State& s) { writer(s, values); });
    benchmark::RegisterBenchmark((prefix + "_ToChars").c_str(),
                                 [values = values](benchmark::State& s) { toChars(s, values); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerWidth<double>("Float64");
  registerWidth<float>("Float32");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
