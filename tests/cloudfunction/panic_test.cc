/*
 * Crashes code in known ways and checks the report that comes back: its message, its type name and
 * its stack. Some tests read the report from the response of Function::Invoke, others through
 * reportOf, which catches the exception and queries it in the handler. Small functions kept out of
 * line do the throwing, so that their labels can be expected at fixed places in the trace.
 * PanicCapture tests run under two stack walks, while PanicReport tests set none themselves.
 * PanicFrames tests cover the naming and trimming of frames, and the last test covers the reuse of
 * alternate signal stacks between threads.
 */
#include "cloudfunction/crash/panic.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloudfunction/crash/crash_signals.h"
#include "cloudfunction/crash/stack_symbols.h"
#include "cloudfunction/crash/throw_capture.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/function.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace record = cloudfunction::record;

// A walk as test names, listings and failures show it: by its name rather
// than its bytes. Beside the enumeration, where the printer finds it.
namespace cloudfunction::throwcapture {
// The text also ends up as the suffix of the parameterized test names, so it must stay within
// letters, digits and underscores, which is what GoogleTest accepts there. A value outside the
// enumeration falls through the switch to "Unknown".
void PrintTo(CaptureMode mode, std::ostream* os) {
  switch (mode) {
    case CaptureMode::Off: *os << "Off"; return;
    case CaptureMode::FramePointers: *os << "FramePointers"; return;
    case CaptureMode::Unwinder: *os << "Unwinder"; return;
  }
  *os << "Unknown";
}
}  // namespace cloudfunction::throwcapture

namespace {

using cloudfunction::CallFrame;
using cloudfunction::Frames;
using cloudfunction::throwcapture::CaptureMode;
using record::Bytes;
using Result = std::pair<Bytes, errors::Error>;

std::vector<std::string> labelsOf(const Frames& frames) {
  std::vector<std::string> labels;
  for (const auto& frame : frames) labels.push_back(frame->Label);
  return labels;
}

// Gives the position of the first match, counted from the innermost frame, or -1 when the label is
// absent. The result is signed so that -1 compares below a real position: a check such as "greater
// than invoke" then fails for a missing label too.
std::ptrdiff_t indexOf(const std::vector<std::string>& labels, const std::string& label) {
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// A report as the recovery step of Invoke makes it, for crash values thrown
// by `crash`.
struct Report {
  // Stays false when the crash function returns normally, which lets a test tell "no crash" from a
  // crash with an empty message.
  bool present = false;
  std::string message;
  std::string type;
  Frames stack;
};

// Kept out of line because its own label matters: one test expects "reportOf" as the innermost
// frame, another expects it to be absent.
[[gnu::noinline]] Report reportOf(const std::function<void()>& crash) {
  try {
    crash();
  } catch (...) {
    // Both queries have to run inside the handler, where the exception is still the current one.
    cloudfunction::panicInfo info = cloudfunction::getPanicInfo();
    return {true, info.Message, errors::currentExceptionTypeName(), info.StackTrace};
  }
  return {};
}

// Has to give the line of the throw in crashDeep, four lines further down. Adding or removing a
// line between the two, even a comment, makes DeepCrashKeepsTheInnermostFrames fail. A call with
// depth n puts n + 1 crashDeep frames on the stack, since depth 0 does the throwing. When a
// barrier is passed, the throw waits until the other callers have arrived, so that the crashes
// overlap.
constexpr int kDeepThrowLine = __LINE__ + 4;
[[gnu::noinline]] int crashDeep(int depth, std::barrier<>* sync = nullptr) {
  if (depth == 0) {
    if (sync != nullptr) sync->arrive_and_wait();
    throw std::runtime_error("deep");
  }
  int below = crashDeep(depth - 1, sync);
  // As far as the compiler knows, the empty asm may change the value, so the recursion cannot be
  // folded into a loop, which would leave fewer frames than the tests count.
  asm volatile("" : "+r"(below));  // keeps the call out of tail position
  return below + 1;
}
// The recursive call stands two lines below the throw; frames of depth 1 and more are expected to
// report this line.
constexpr int kDeepCallLine = kDeepThrowLine + 2;

// Must not be inlined: the test looks for this function as a frame of its own, ahead of the
// handler's Invoke.
[[gnu::noinline]] void crashWithText() { throw std::string("text crash"); }

// Handler doubles that crash in the code they call.
class textCrashHandler final : public cloudfunction::Handler {
 public:
  Result Invoke(const functioncontext::ContextPtr&, const Bytes&) const override {
    crashWithText();
    return {};
  }
};

// Throws in Invoke itself, with no helper between, so the trace is expected to begin at the
// handler's method.
class nullCrashHandler final : public cloudfunction::Handler {
 public:
  Result Invoke(const functioncontext::ContextPtr&, const Bytes&) const override { throw nullptr; }
};

// Crashes as deep as the payload is long, once every caller has arrived.
class deepCrashHandler final : public cloudfunction::Handler {
 public:
  // Keeps a reference, so the barrier has to outlive the handler. The test declares it before the
  // Function that holds the handler, and so it is destroyed after it.
  explicit deepCrashHandler(std::barrier<>& sync) : sync_(sync) {}
  Result Invoke(const functioncontext::ContextPtr&, const Bytes& payload) const override {
    // The payload's length is the recursion depth, which lets one handler crash at a different
    // depth for each request. The bytes themselves are not looked at.
    crashDeep(static_cast<int>(payload.size()), &sync_);
    return {};
  }

 private:
  std::barrier<>& sync_;
};

using cloudfunction::messages::InvokeRequest;
using cloudfunction::messages::InvokeResponse;

// The walk that records chains at the throw is either one; every test of a
// recorded chain runs with both.
class PanicCapture : public testing::TestWithParam<CaptureMode> {
 protected:
  void SetUp() override { cloudfunction::throwcapture::setCaptureMode(GetParam()); }
  // Puts back FramePointers even after the Unwinder run, as the tests outside this fixture do not
  // choose a walk and would otherwise depend on which test ran before them.
  void TearDown() override {
    cloudfunction::throwcapture::setCaptureMode(CaptureMode::FramePointers);
  }
};

// The name generator prints the parameter through PrintTo, giving names that end in /FramePointers
// and /Unwinder.
INSTANTIATE_TEST_SUITE_P(Walks, PanicCapture,
                         testing::Values(CaptureMode::FramePointers, CaptureMode::Unwinder),
                         testing::PrintToStringParamName());

TEST_P(PanicCapture, TextCrashThroughInvokeStartsAtTheThrowingFunction) {
  cloudfunction::Function function(std::make_shared<textCrashHandler>());
  InvokeRequest req;
  req.Payload = Bytes{'{', '}'};
  InvokeResponse response;
  // A crash is not an error of the call: Invoke itself returns null, and the crash is described in
  // response.Error.
  EXPECT_EQ(function.Invoke(req, response), nullptr);

  ASSERT_NE(response.Error, nullptr);
  EXPECT_TRUE(response.Payload.empty());
  EXPECT_EQ(response.Error->Message, "text crash");
  EXPECT_EQ(response.Error->Type, "string");
  EXPECT_TRUE(response.Error->ShouldExit);

  const Frames& stack = response.Error->StackTrace;
  const std::vector<std::string> labels = labelsOf(stack);
  // Fatal on purpose, because the lines below index the labels and the stack directly.
  ASSERT_GE(labels.size(), 4u) << testing::PrintToString(labels);
  EXPECT_EQ(labels[0], "crashWithText");
  EXPECT_EQ(labels[1], "textCrashHandler.Invoke");
  // The path is shortened to the last directory and the file, since this function belongs to no
  // named package; formatFrame's cases below show the rule.
  EXPECT_EQ(stack[0]->Path, "cloudfunction/panic_test.cc");
  EXPECT_GT(stack[0]->Line, 0);
  const std::ptrdiff_t invoke = indexOf(labels, "Function.Invoke");
  // Positions 0 and 1 are taken by the throwing function and the handler, so the runtime's own
  // Invoke must come later. The check also excludes -1 before invoke is used as an index.
  ASSERT_GT(invoke, 1) << testing::PrintToString(labels);
  EXPECT_EQ(stack[invoke]->Path, "cloudfunction/function.cc");
  // Further out: the test that called Invoke.
  EXPECT_GT(indexOf(labels,
                    "PanicCapture_TextCrashThroughInvokeStartsAtTheThrowingFunction_Test."
                    "TestBody"),
            invoke)
      << testing::PrintToString(labels);
}

TEST_P(PanicCapture, DeepCrashKeepsTheInnermostFrames) {
  // Depth 50 makes 51 crashDeep frames, more than the 32 that the report is expected to hold. The
  // innermost 32 are depths 0 to 31, so the outer crashDeep frames and the callers beyond them are
  // cut off.
  const Report report = reportOf([] { crashDeep(50); });
  ASSERT_TRUE(report.present);
  EXPECT_EQ(report.message, "deep");
  ASSERT_EQ(report.stack.size(), 32u);
  for (std::size_t i = 0; i < report.stack.size(); ++i) {
    EXPECT_EQ(report.stack[i]->Label, "crashDeep") << i;
    // Frame 0 stands at the throw; the others stand at the call they were waiting on.
    EXPECT_EQ(report.stack[i]->Line, i == 0 ? kDeepThrowLine : kDeepCallLine) << i;
  }
}

[[gnu::noinline]] void throwOriginal() { throw std::runtime_error("original"); }

// Raises and finishes a second exception while another may be in flight. If the capture kept just
// the latest throw, this one would replace the trace of the first.
[[gnu::noinline]] void throwAndCatchAnother() {
  try {
    throw 7;
  } catch (int) {
  }
}

[[gnu::noinline]] void rethrowAfterAnotherThrow() {
  try {
    throwOriginal();
  } catch (...) {
    throwAndCatchAnother();
    // The int exception is already finished here, so the bare throw continues with the one this
    // handler caught, "original".
    throw;
  }
}

struct throwsWhileUnwinding {
  // Runs while "original" is still unwinding. That is allowed because the inner exception is
  // caught before it can leave the destructor; one that escaped would end the process.
  ~throwsWhileUnwinding() { throwAndCatchAnother(); }
};

[[gnu::noinline]] void throwPastACleanupThatThrows() {
  throwsWhileUnwinding cleanup;
  throwOriginal();
}

TEST_P(PanicCapture, RethrownExceptionsKeepTheTraceOfTheirThrow) {
  std::exception_ptr fromWorker;
  // The worker throws and stores the exception, then ends. Joining first makes fromWorker ready to
  // read here, and the pointer keeps the exception alive after its thread is gone.
  std::thread([&] {
    try {
      throwOriginal();
    } catch (...) {
      fromWorker = std::current_exception();
    }
  }).join();

  // Three ways for a trace to get lost: another throw inside the handler, another throw during
  // unwinding, and a rethrow on a different thread.
  const std::vector<std::function<void()>> crashes = {
      rethrowAfterAnotherThrow,
      throwPastACleanupThatThrows,
      [&] { std::rethrow_exception(fromWorker); },
  };
  for (std::size_t i = 0; i < crashes.size(); ++i) {
    const Report report = reportOf(crashes[i]);
    ASSERT_TRUE(report.present) << i;
    EXPECT_EQ(report.message, "original") << i;
    EXPECT_EQ(report.type, "runtime_error") << i;
    const std::vector<std::string> labels = labelsOf(report.stack);
    ASSERT_FALSE(labels.empty()) << i;
    EXPECT_EQ(labels[0], "throwOriginal") << i << testing::PrintToString(labels);
  }
  // The worker's chain: its own frames, not those of the thread that rethrew.
  const std::vector<std::string> labels =
      labelsOf(reportOf([&] { std::rethrow_exception(fromWorker); }).stack);
  // reportOf is on the stack of the rethrowing thread but never was on the worker's, so finding it
  // would mean the chain was taken at the rethrow.
  EXPECT_EQ(indexOf(labels, "reportOf"), -1) << testing::PrintToString(labels);
}

TEST_P(PanicCapture, ConcurrentCrashesKeepTheirOwnTraces) {
  // Set for two arrivals and used again in each round. Both workers must reach it, or the one that
  // did would wait forever.
  std::barrier<> sync(2);
  cloudfunction::Function function(std::make_shared<deepCrashHandler>(sync));
  for (int round = 0; round < 20; ++round) {
    InvokeResponse responses[2];
    // Unequal depths make a mix-up visible: the traces should open with 6 and 13 crashDeep frames,
    // so swapped or blended chains give a wrong count.
    const int depths[2] = {5, 12};
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
      workers[i] = std::thread([&, i] {
        InvokeRequest req;
        req.Payload = Bytes(static_cast<std::size_t>(depths[i]), ' ');
        EXPECT_EQ(function.Invoke(req, responses[i]), nullptr);
      });
    }
    for (auto& worker : workers) worker.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(responses[i].Error, nullptr);
      const std::vector<std::string> labels = labelsOf(responses[i].Error->StackTrace);
      std::size_t deep = 0;
      while (deep < labels.size() && labels[deep] == "crashDeep") ++deep;
      // One frame more than the depth, for the call at depth 0. Being fatal, it also protects the
      // lookup of the next label.
      ASSERT_EQ(deep, static_cast<std::size_t>(depths[i] + 1)) << testing::PrintToString(labels);
      EXPECT_EQ(labels.at(deep), "deepCrashHandler.Invoke");
    }
  }
}

[[gnu::noinline]] void callEmptyFunction() {
  std::function<void()> empty;
  // Calling an empty std::function throws bad_function_call from library code, not from a throw
  // written here.
  empty();
}

[[gnu::noinline]] int readPastTheEnd(const std::vector<int>& values) {
  // The index equals the size, one past the last element, so at() throws out_of_range. For {1, 2}
  // both numbers in the message are 2.
  return values.at(values.size());
}

// Exceptions that the standard library throws from its own helpers start at
// their caller in the project's code, with no frame of the capture itself.
TEST_P(PanicCapture, LibraryThrowsStartAtTheirCaller) {
  struct Case {
    std::function<void()> crash;
    std::string message;
    std::string type;
    std::string caller;
  };
  // The expected messages are the wording of libstdc++, so they hold for that library alone.
  const std::vector<Case> cases = {
      {callEmptyFunction, "bad_function_call", "bad_function_call", "callEmptyFunction"},
      {[] {
         readPastTheEnd({1, 2});
       },
       "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)", "out_of_range",
       "readPastTheEnd"},
  };
  for (const Case& c : cases) {
    const Report report = reportOf(c.crash);
    ASSERT_TRUE(report.present) << c.caller;
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.type, c.type);
    const std::vector<std::string> labels = labelsOf(report.stack);
    const std::ptrdiff_t caller = indexOf(labels, c.caller);
    // The caller need not be frame 0, because helpers of the library may be listed ahead of it; at
    // most three are accepted.
    EXPECT_GE(caller, 0) << testing::PrintToString(labels);
    // Before the caller only the library's inlined code that threw.
    EXPECT_LE(caller, 3) << testing::PrintToString(labels);
    // Every frame is checked, not just the first, so code of the capture showing up further out
    // fails as well.
    for (const auto& frame : report.stack)
      EXPECT_NE(frame->Path, "cloudfunction/throw_capture.cc") << frame->Label;
  }
}

// The null crash is a crash like any other: a report with "<nil>", its
// trace from the throwing function, and ShouldExit.
TEST(PanicReport, NullCrashGetsACrashReport) {
  cloudfunction::Function function(std::make_shared<nullCrashHandler>());
  InvokeResponse response;
  // The default request is enough, as this handler ignores both its context and its payload.
  EXPECT_EQ(function.Invoke(InvokeRequest{}, response), nullptr);
  ASSERT_NE(response.Error, nullptr);
  EXPECT_TRUE(response.Payload.empty());
  EXPECT_EQ(response.Error->Message, "<nil>");
  EXPECT_EQ(response.Error->Type, "");
  EXPECT_TRUE(response.Error->ShouldExit);
  const std::vector<std::string> labels = labelsOf(response.Error->StackTrace);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0], "nullCrashHandler.Invoke") << testing::PrintToString(labels);
  EXPECT_GT(indexOf(labels, "Function.Invoke"), 0) << testing::PrintToString(labels);
}

// Fields() makes the members visible to the report, so pair{3, "three"} reads as "{3 three}": the
// values in declared order, without their names.
struct pair {
  int Number = 0;
  std::string Word;
  static constexpr auto Fields() {
    return record::fields(record::field("Number", &pair::Number),
                          record::field("Word", &pair::Word));
  }
};

// Has no Fields(), so the report can show just the type's name, "{opaque}", and not the value of
// the member.
struct opaque {
  int hidden = 0;
};

// Thrown behind a shared pointer below, where the report is expected to name this class and not
// the pointer or the ErrorValue base.
class quotaError final : public errors::ErrorValue {
 public:
  std::string Error() const override { return "quota exhausted"; }
};

// Each wrapper is a separate function kept out of line, so that its label can be expected as the
// first frame of the trace.
[[gnu::noinline]] void panicWithRecord() { cloudfunction::Panic(pair{1, "one"}); }
[[gnu::noinline]] void panicWithException() { cloudfunction::Panic(std::logic_error("logic")); }
[[gnu::noinline]] void panicWithNull() { cloudfunction::Panic(nullptr); }

// Panic's own frame is not part of the trace: it starts at its caller.
TEST_P(PanicCapture, PanicTracesStartAtItsCaller) {
  const std::pair<void (*)(), std::string> cases[] = {
      {panicWithRecord, "panicWithRecord"},
      {panicWithException, "panicWithException"},
      {panicWithNull, "panicWithNull"},
  };
  for (const auto& [crash, caller] : cases) {
    // The plain function pointer converts to the std::function that reportOf takes.
    const std::vector<std::string> labels = labelsOf(reportOf(crash).stack);
    ASSERT_FALSE(labels.empty()) << caller;
    EXPECT_EQ(labels[0], caller) << testing::PrintToString(labels);
    EXPECT_EQ(indexOf(labels, "Panic"), -1) << testing::PrintToString(labels);
  }
}

TEST(PanicReport, MessageAndTypeOfEachKindOfValue) {
  // Static, so that the lambda that throws its address needs no capture.
  static int target = 0;
  struct Case {
    std::function<void()> crash;
    std::string message;
    std::string type;
  };
  // The type names are the report's own and not those of C++: int reads as int32, long as int64,
  // double as float64, and literals and std::string both as string. A vector has no name, so its
  // type is empty. A null const char* keeps the type string, while the other null values have an
  // empty type.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("went wrong"); }, "went wrong", "runtime_error"},
      {[] { throw errors::New("boom"); }, "boom", "errorString"},
      // The plain shared pointer that an Error wraps reads the same.
      {[] { throw errors::Error::Pointer(errors::New("plain")); }, "plain", "errorString"},
      {[] { throw errors::errorString("by value"); }, "by value", "errorString"},
      {[] { throw std::string("text"); }, "text", "string"},
      {[] { throw "literal"; }, "literal", "string"},
      {[] { throw static_cast<const char*>(nullptr); }, "<nil>", "string"},
      {[] { throw 42; }, "42", "int32"},
      {[] { throw -7L; }, "-7", "int64"},
      {[] { throw 2.5; }, "2.5", "float64"},
      {[] { throw true; }, "true", "bool"},
      {[] { throw opaque{}; }, "{opaque}", "opaque"},
      {[] {
         cloudfunction::Panic(pair{3, "three"});
       },
       "{3 three}", "pair"},
      {[] {
         cloudfunction::Panic(std::vector<int>{1, 2});
       },
       "[1 2]", ""},
      {[] { cloudfunction::Panic(std::string("panicked text")); }, "panicked text", "string"},
      {[] { cloudfunction::Panic(std::logic_error("logic")); }, "logic", "logic_error"},
      // An error of its own type behind the shared pointer the adapter
      // takes as an error result.
      {[] { throw std::make_shared<quotaError>(); }, "quota exhausted", "quotaError"},
      {[] { throw std::make_shared<const quotaError>(); }, "quota exhausted", "quotaError"},
      // The null crash: thrown directly, by Panic(nullptr), or a null error.
      {[] { throw nullptr; }, "<nil>", ""},
      {[] { cloudfunction::Panic(nullptr); }, "<nil>", ""},
      {[] { throw errors::Error(); }, "<nil>", ""},
      {[] { throw std::shared_ptr<quotaError>(); }, "<nil>", ""},
  };
  for (const Case& c : cases) {
    const Report report = reportOf(c.crash);
    ASSERT_TRUE(report.present) << c.message;
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.type, c.type) << c.message;
    EXPECT_FALSE(report.stack.empty()) << c.message;
  }
  // Other pointers by their address.
  const Report pointer = reportOf([] { throw &target; });
  // Searching backwards from position 0 can match at the very start alone, so this is a test for
  // the prefix; the address itself varies between runs.
  EXPECT_EQ(pointer.message.rfind("0x", 0), 0u) << pointer.message;
}

// An exception made without a throw has no recorded chain: the chain of the
// catch is used, from the caller of getPanicInfo outward.
TEST(PanicReport, UnrecordedExceptionTakesTheChainOfTheCatch) {
  const std::exception_ptr made = std::make_exception_ptr(std::runtime_error("made"));
  // Rethrowing does not count as a throw of its own for the capture, so there is still no chain
  // for this exception when reportOf catches it.
  const Report report = reportOf([&] { std::rethrow_exception(made); });
  ASSERT_TRUE(report.present);
  EXPECT_EQ(report.message, "made");
  const std::vector<std::string> labels = labelsOf(report.stack);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0], "reportOf") << testing::PrintToString(labels);
}

TEST(PanicFrames, FormatFrameTrimsPathAndLabel) {
  struct Case {
    CallFrame frame;
    std::string path;
    int32_t line;
    std::string label;
  };
  // The label is what follows the first dot after the package's last slash. The path keeps its
  // file, one directory, and one more directory for each slash in the package: "shop/orders" has
  // one slash, so three parts remain, "shop/orders/queue". A path with too few parts stays whole,
  // leading slash included, as with "/x/c" for "a/b/c.run".
  const std::vector<Case> cases = {
      {{"main.hello", "/srv/build/greeter/main", 17}, "greeter/main", 17, "hello"},
      {{"shop/orders.Queue.Push", "/home/dev/src/shop/orders/queue", 42},
       "shop/orders/queue",
       42,
       "Queue.Push"},
      {{"shop/orders.Queue.Push.retry", "queue", 9}, "queue", 9, "Queue.Push.retry"},
      {{"a/b/c.run", "/x/c", 3}, "/x/c", 3, "run"},
      {{"main.hello", "/x/main", 1}, "x/main", 1, "hello"},
      {{"main.hello", "/main", 1}, "/main", 1, "hello"},
      {{"lib.beta.Open", "/opt/lib.beta/open", 5}, "lib.beta/open", 5, "beta.Open"},
      {{"", "", 0}, "", 0, ""},
      {{"plain", "/a/b/c", 2}, "b/c", 2, "plain"},
      // Operators whose names hold a "/" keep it: it is no package separator.
      {{"ns.Ratio.operator/", "/src/ns/ratio.h", 8}, "ns/ratio.h", 8, "Ratio.operator/"},
      {{"shop/money.operator/=", "/src/shop/money/sum.h", 4}, "shop/money/sum.h", 4, "operator/="},
      {{"main.operator/", "/src/app/main.cc", 2}, "app/main.cc", 2, "operator/"},
  };
  for (const Case& c : cases) {
    const auto frame = cloudfunction::formatFrame(c.frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->Path, c.path) << c.frame.File;
    EXPECT_EQ(frame->Line, c.line) << c.frame.File;
    EXPECT_EQ(frame->Label, c.label) << c.frame.Function;
  }
}

TEST(PanicFrames, StacksWithoutKnownFrames) {
  // Addresses that belong to no function: one empty frame.
  const std::uintptr_t unknown[] = {1, 0x10, 0};
  const Frames frames = cloudfunction::convertStack(unknown);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Path, "");
  EXPECT_EQ(frames[0]->Line, 0);
  EXPECT_EQ(frames[0]->Label, "");
  // Nothing captured: no frames at all.
  EXPECT_TRUE(cloudfunction::panicStackOf({}).empty());
}

TEST(PanicFrames, QualifiedFunctionNames) {
  // Namespaces are joined with "/" and form the package; classes and functions follow after dots.
  // Names without a namespace, or in an unnamed one, go under "main". Return types, parameters,
  // template arguments and suffixes such as [clone .cold] are dropped. Lambdas are numbered from 1
  // in either spelling, so {lambda()#1} and $_0 both become lambda1.
  const std::pair<std::string, std::string> cases[] = {
      {"_ZNK2ns5inner5Queue4PushEi", "ns/inner.Queue.Push"},
      {"cloudfunction::Function::Invoke(cloudfunction::messages::InvokeRequest const&, "
       "cloudfunction::messages::InvokeResponse&) const",
       "cloudfunction.Function.Invoke"},
      {"hello(DefineEvent)", "main.hello"},
      {"main", "main.main"},
      {"crashDeep", "main.crashDeep"},
      {"hello()::{lambda()#1}::operator()() const", "main.hello.lambda1"},
      {"ns::Outer::f() const::{lambda(int)#2}::operator()(int) const", "ns.Outer.f.lambda2"},
      {"ns::f()::$_0::operator()() const", "ns.f.lambda1"},
      {"(anonymous namespace)::crashDeep(int)", "main.crashDeep"},
      {"shop::orders::(anonymous namespace)::retry()", "shop/orders.retry"},
      {"std::pair<std::vector<unsigned char, std::allocator<unsigned char> >, "
       "std::shared_ptr<errors::ErrorValue const> > "
       "cloudfunction::detail::adapter<int (*)(int)>::call<int>(int) const",
       "cloudfunction/detail.adapter.call"},
      {"void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>("
       "testing::Test*, void (testing::Test::*)(), char const*)",
       "testing/internal.HandleExceptionsInMethodIfSupported"},
      {"std::_Function_handler<void (), main::{lambda()#1}>::_M_invoke(std::_Any_data const&)",
       "std._Function_handler._M_invoke"},
      {"errors::errorString::Error[abi:cxx11]() const", "errors.errorString.Error"},
      {"ns::widget::widget(int)", "ns.widget.widget"},
      {"ns::widget::~widget()", "ns.widget.~widget"},
      {"ns::Queue::operator<<(int)", "ns.Queue.operator<<"},
      {"ns::Ratio::operator/(int) const", "ns.Ratio.operator/"},
      {"ns::Queue::operator()(int)", "ns.Queue.operator()"},
      {"ns::Queue::operator bool() const", "ns.Queue.operator bool"},
      {"ns::f(int) [clone .cold]", "ns.f"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > "
       ">::_M_run()",
       "std.thread._State_impl._M_run"},
      {"std::chrono::_V2::system_clock::now()", "std/chrono/_V2.system_clock.now"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::"
       "_M_create(unsigned long&, unsigned long)",
       "std/__cxx11.basic_string._M_create"},
      {"non-virtual thunk to ns::Impl::run()", "ns.Impl.run"},
  };
  for (const auto& [name, qualified] : cases)
    EXPECT_EQ(cloudfunction::qualifiedFunctionName(name), qualified) << name;
}

}  // namespace

// Threads that come and go (the pool's, after a burst) reuse the alternate
// signal stacks of those that ended, rather than each leaving one mapped.
TEST(CrashStack, AThreadThatEndsGivesItsAlternateStackToTheNext) {
  // Gives this thread its stack first, ahead of the threads started below, which then compete for
  // what remains.
  cloudfunction::EnsureCrashStack();
  bool another = false;  // a sanitizer's runtime gives threads stacks of its own
  auto stackOfAThread = [&] {
    void* stack = nullptr;
    std::thread([&] {
      // Passing null as the new stack makes sigaltstack a pure query. Asked before
      // EnsureCrashStack, it shows whether the thread was born with a stack already.
      stack_t current{};
      if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        another = true;
      cloudfunction::EnsureCrashStack();
      // Asked again to learn the address in use now; the result stays null if the query fails or
      // the stack is disabled.
      if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        stack = current.ss_sp;
    }).join();
    return stack;
  };
  // The process's first stack, which is never given back, may go to a
  // thread rather than to this one (when this one had a stack already).
  stackOfAThread();
  void* first = stackOfAThread();
  // Can be decided just now, because the flag is set by the threads that the calls above have run.
  if (another) GTEST_SKIP() << "threads start with an alternate stack of another runtime";
  ASSERT_NE(first, nullptr);
  // The previous thread has been joined, so it has ended completely, and its stack must be the one
  // handed out again.
  EXPECT_EQ(stackOfAThread(), first);
}
