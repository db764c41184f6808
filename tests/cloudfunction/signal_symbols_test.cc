// The symbolising of the fatal-signal handler, which may not use the heap,
// gives the frames that crash reports give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/crash/panic.h"
#include "cloudfunction/crash/signal_safe_demangle.h"
#include "cloudfunction/crash/stack_symbols.h"
#include "cloudfunction/crash/throw_capture.h"

namespace {

namespace cf = cloudfunction;

// Each mangled name takes two routes, through demangleOutline into qualifiedFunctionName and
// straight into qualifiedFunctionName, and both must end in the same text.
TEST(SignalSymbols, OutlinedNamesQualifyAsTheirFullDemangledForm) {
  // Names outside a named namespace get "main". Nested namespaces are joined by slashes and the
  // rest by dots, as in std/chrono/_V2.system_clock.now. Lambdas count from one: "UlvE_" gives
  // lambda1 and "UliE0_" gives lambda2.
  const std::pair<std::string, std::string> cases[] = {
      {"_ZNK2ns5inner5Queue4PushEi", "ns/inner.Queue.Push"},
      {"_Z9misbehaveB5cxx11RKSt10shared_ptrIKN13cloudfunction15functioncontext7ContextEERK10"
       "FaultEvent.cold",
       "main.misbehave"},
      {"_ZN12_GLOBAL__N_110resetStormERNS_6ServerEi", "main.resetStorm"},
      {"_ZL9crashDeepi", "main.crashDeep"},
      {"_ZN10FaultEventD2Ev", "main.FaultEvent.~FaultEvent"},
      {"_ZN2ns6widgetC2Ei", "ns.widget.widget"},
      {"_ZNK6errors11errorString5ErrorB5cxx11Ev", "errors.errorString.Error"},
      {"_ZZ5hellovENKUlvE_clEv", "main.hello.lambda1"},
      {"_ZZNK2ns5Outer1fEvENKUliE0_clEi", "ns.Outer.f.lambda2"},
      {"_ZZN2ns1fEvENK3$_0clEv", "ns.f.lambda1"},
      {"_ZZ10throwLocaliEN5LocalC2Ev", "main.throwLocal.Local.Local"},
      {"_ZNK2ns5RatiodvEi", "ns.Ratio.operator/"},
      {"_ZN2ns5QueueclEi", "ns.Queue.operator()"},
      {"_ZNSt6thread11_State_implINS_8_InvokerISt5tupleIJZ4mainEUlvE_EEEEE6_M_runEv",
       "std.thread._State_impl._M_run"},
      {"_ZNSt6chrono3_V212system_clock3nowEv", "std/chrono/_V2.system_clock.now"},
      {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_createERmm",
       "std/__cxx11.basic_string._M_create"},
      {"_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE10_M_releaseEv",
       "std._Sp_counted_base._M_release"},
      {"_ZN13cloudfunction6detail7adapterIPFiiEE4callIiEEiT_", "cloudfunction/detail.adapter.call"},
      {"_ZThn8_N2ns4Impl3runEv", "ns.Impl.run"},
  };
  for (const auto& [mangled, qualified] : cases) {
    // This string uses the default memory resource, so the test checks the text only, not that the
    // heap is left alone.
    std::pmr::string outline;
    ASSERT_TRUE(cf::demangleOutline(mangled, outline)) << mangled;
    EXPECT_EQ(cf::qualifiedFunctionName(outline), qualified) << mangled << " as " << outline;
    EXPECT_EQ(cf::qualifiedFunctionName(mangled), qualified) << mangled;
  }
  // Names it does not read; the handler then writes the symbol as it is.
  for (const char* unread : {"_ZTV5Shape", "_ZN2ns1CcviEv", "main", "_Z"}) {
    std::pmr::string outline;
    // Only the refusal is checked, not what the string holds afterwards. The four are a vtable, a
    // conversion operator, an unmangled name and a bare prefix.
    EXPECT_FALSE(cf::demangleOutline(unread, outline)) << unread;
  }
}

// A chain through a lambda, a class template and a function in an anonymous
// namespace, captured where it ends.
template <class T>
struct Box {
  [[gnu::noinline]] std::size_t Capture(std::uintptr_t* out, std::size_t max) const {
    const std::size_t n = cf::throwcapture::captureCallers(out, max, 0);
    // Work left after the call keeps the compiler from making it a tail call, which would drop
    // this function's frame from the chain.
    asm volatile("");
    return n;
  }
};

[[gnu::noinline]] std::size_t captureThroughLambda(std::uintptr_t* out, std::size_t max) {
  auto inner = [&] { return Box<int>().Capture(out, max); };
  const std::size_t n = inner();
  asm volatile("");
  return n;
}

// The three vectors run in parallel: index i in each belongs to the same kept frame.
struct Collected {
  std::vector<std::string> labels;
  std::vector<std::string> paths;
  std::vector<int> lines;
};

void collect(void* context, std::size_t, const cf::BareFrame& frame) {
  auto& out = *static_cast<Collected*>(context);
  // Keeping unnamed frames would shift every later index against the expected list.
  if (frame.Function.empty()) return;  // as convertStack leaves them out
  const cf::TrimmedFrame trimmed = cf::trimFrame(frame.Function, frame.File);
  out.labels.emplace_back(trimmed.Label);
  out.paths.emplace_back(trimmed.Path);
  out.lines.push_back(frame.Line);
}

TEST(SignalSymbols, FramesAreThoseOfCrashReports) {
  std::uintptr_t chain[cf::throwcapture::kMaxReturnAddresses];
  const std::size_t count = captureThroughLambda(chain, std::size(chain));
  ASSERT_GT(count, 3u);
  std::uintptr_t lookups[std::size(chain)];
  // A return address points just past its call, possibly at another line or function. One byte
  // back lies inside the call: for a five-byte call at 0x1000, 0x1005 becomes 0x1004.
  for (std::size_t i = 0; i < count; ++i) lookups[i] = chain[i] - 1;

  // Every string from a fixed area; running out would throw.
  static char area[1 << 20];
  // A monotonic resource reuses nothing it has handed out, so the area must hold the strings of
  // the whole chain together.
  std::pmr::monotonic_buffer_resource memory(area, sizeof area, std::pmr::null_memory_resource());
  Collected got;
  ASSERT_TRUE(cf::symbolizeWithoutHeap(lookups, count, memory, 0, &collect, &got));

  // This side gets the return addresses as captured, not the lowered ones in lookups.
  const cf::Frames expected =
      cf::convertStack({chain, count}, cf::throwcapture::kMaxReturnAddresses);
  // This must stop the test on a mismatch, because the loop indexes the collected vectors by the
  // expected size.
  ASSERT_EQ(got.labels.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.labels[i], expected[i]->Label) << i;
    EXPECT_EQ(got.paths[i], expected[i]->Path) << i;
    EXPECT_EQ(got.lines[i], expected[i]->Line) << i;
  }
  // The innermost frame comes first, and Box<int> loses its template arguments in the label.
  EXPECT_EQ(got.labels[0], "Box.Capture");
  // The label is searched for rather than expected at a fixed index, since the lambda between the
  // two functions may be inlined or not.
  EXPECT_NE(std::find(got.labels.begin(), got.labels.end(), "captureThroughLambda"),
            got.labels.end());
  // The process-wide default resource must not be left replaced once symbolising is over.
  EXPECT_EQ(std::pmr::get_default_resource(), std::pmr::new_delete_resource());
}

}  // namespace
