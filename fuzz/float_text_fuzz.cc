// Float texts both ways. The first 64 bytes, 8 and 4 at a time, are the bit
// patterns of float64 and float32 values (no more: the reference is slow): each finite one must be
// written as the rule gives (the shortest digits at its own width, from the reference in
// tests/json/float_text_check.h, in plain or exponent form), into either
// output, and read back as itself. The bytes are also a document: when it
// is a number, the reader must take it for the value the C library reads
// at each width, and refuse it where that is an infinity.
// A broken property aborts, which libFuzzer reports as a finding.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cloudfunction/json/json.h"
#include "float_text_check.h"

namespace json = cloudfunction::json;

namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "float_text_fuzz: %s\n", what.c_str());
  std::abort();
}

constexpr std::size_t kPatternBytes = 64;

template <class F>
void checkWriter(const uint8_t* data, std::size_t size) {
  size = std::min(size, kPatternBytes);
  for (std::size_t at = 0; at + sizeof(F) <= size; at += sizeof(F)) {
    floattext::Bits<F> bits;
    std::memcpy(&bits, data + at, sizeof bits);
    const F v = floattext::fromBits<F>(bits);
    if (!std::isfinite(v)) continue;
    if (std::string fault = floattext::writerFault(v); !fault.empty()) broken(fault);
  }
}

template <class F>
void checkReader(const std::string& number) {
  const F want = floattext::readC<F>(number);
  F got{};
  const bool refused = json::Unmarshal(number, got) != nullptr;
  if (std::isinf(want) ? !refused : refused || !floattext::sameBits(got, want))
    broken("the reader disagrees with the C library on " + number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  checkWriter<double>(data, size);
  checkWriter<float>(data, size);
  // A document of one number alone (no whitespace, which the C library
  // would read past differently).
  const std::string doc(reinterpret_cast<const char*>(data), size);
  if (!doc.empty() && (doc[0] == '-' || (doc[0] >= '0' && doc[0] <= '9')) &&
      doc.find_first_of(" \t\r\n") == std::string::npos && json::Valid(doc) == nullptr) {
    checkReader<double>(doc);
    checkReader<float>(doc);
  }
  return 0;
}
