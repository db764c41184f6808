#include "cloudfunction/crash/crash_signals.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>

#include "cloudfunction/crash/module_symbols.h"
#include "cloudfunction/crash/panic.h"
#include "cloudfunction/crash/signal_safe_demangle.h"
#include "cloudfunction/crash/stack_symbols.h"
#include "cloudfunction/errors/type_name.h"

#if defined(__SANITIZE_THREAD__)
#define CF_CRASH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CF_CRASH_THREAD_SANITIZER 1
#endif
#endif

namespace cloudfunction {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxFrames = 32;
// Big enough for the handler with the symbolising (libbacktrace reading
// debug information, the unwinder); only the pages used are ever touched.
constexpr std::size_t kAltStackSize = 256 * 1024;
// How long the report waits for the walker that another thread's crash
// report holds, before it writes the frames raw.
constexpr int kSymbolWaitMillis = 250;
// The bound on the whole report, by default: the process ends by SIGALRM
// after it. CF_CRASH_REPORT_MS, read at installation, sets another.
constexpr long kDefaultReportBoundMillis = 1000;
long reportBoundMillis = kDefaultReportBoundMillis;
// The part of it that symbolising may take; the frames are written raw when
// it takes longer (the debug information of a large program is read on
// first use, which a starved CPU makes slow), so that the reply still goes
// out within the bound.
constexpr long kSymbolShare = 60;  // percent

// Set aside at installation: a pipe through which the handler reads words
// it does not know to be readable, and the executable's bounds.
int probePipe[2] = {-1, -1};
std::uintptr_t exeBias = 0;  // what addresses in the executable are offset by
std::uintptr_t exeStart = 0;
std::uintptr_t exeEnd = 0;
std::atomic<bool> installed{false};
// The thread that reports (0: none yet); others that fault meanwhile wait
// for the end.
std::atomic<long> reporter{0};
// Set by the terminate handler, whose abort is then not reported again.
std::atomic<bool> terminating{false};

// Answers the call that the faulting thread runs (SetCrashAnswer).
std::atomic<CrashAnswer> crashAnswer{nullptr};

long rawWrite(int fd, const void* data, std::size_t size) {
  return ::syscall(SYS_write, fd, data, size);
}

void writeAll(std::string_view text) {
  while (!text.empty()) {
    const long n = rawWrite(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A line of a fixed size, filled without allocating.
class Line {
 public:
  Line& text(std::string_view s) {
    for (char c : s)
      if (size_ < sizeof buffer_) buffer_[size_++] = c;
    return *this;
  }
  Line& hex(std::uintptr_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    text("0x");
    while (n > 0) text(std::string_view(&digits[--n], 1));
    return *this;
  }
  Line& number(std::size_t value) {
    char room[20];
    return text(decimalDigits(value, room));
  }
  std::string_view view() const { return {buffer_, size_}; }
  void write() const { writeAll(view()); }

 private:
  char buffer_[1024];
  std::size_t size_ = 0;
};

// Reads one word without faulting: the kernel copies it through the pipe
// or refuses with EFAULT.
bool readWord(std::uintptr_t address, std::uintptr_t& out) {
  if (probePipe[0] < 0 || address == 0 || address % alignof(std::uintptr_t) != 0) return false;
  if (rawWrite(probePipe[1], reinterpret_cast<const void*>(address), sizeof out) !=
      static_cast<long>(sizeof out))
    return false;
  return ::syscall(SYS_read, probePipe[0], &out, sizeof out) == static_cast<long>(sizeof out);
}

struct SignalName {
  int sig;
  const char* name;
  const char* meaning;
};
constexpr SignalName kNames[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
};

void programCounterAndFrame(const void* context, std::uintptr_t& pc, std::uintptr_t& fp) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  fp = static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]);
#else
  (void)uc;
  pc = 0;
  fp = 0;
#endif
}

void restoreDefault(int sig) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(sig, &byDefault, nullptr);
}

// Ends the process by `sig` with its default action: the signal is blocked
// while the handler runs, so it is taken as soon as the handler returns.
void reraise(int sig) {
  restoreDefault(sig);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

// ---- Memory set aside for one report ------------------------------------------

// Set on the thread that reports, for the memory below.
constinit thread_local bool reportingThread = false;

// What the symbolising allocates while it is the default memory resource: a
// bump area in the program's zero-filled data (no page of it is touched
// before a fault), then pages from mmap. Nothing is freed; the process ends
// after the report. Other threads that make names meanwhile (a crash report
// of their own) get the heap, as they would otherwise.
class ReportMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (!reportingThread) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    for (;;) {
      std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) &
                          ~(std::uintptr_t{alignment} - 1);
      if (next_ != nullptr && at + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
        next_ = reinterpret_cast<char*>(at + bytes);
        return reinterpret_cast<void*>(at);
      }
      if (!refill(bytes + alignment)) {
        // Nothing left to give: end now rather than return bad memory.
        writeAll("crash report: out of memory\n");
        ::syscall(SYS_exit_group, 128 + SIGSEGV);
      }
    }
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (!reportingThread) std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  bool refill(std::size_t atLeast) {
    if (next_ == nullptr && atLeast <= sizeof firstArea) {
      next_ = firstArea;
      end_ = firstArea + sizeof firstArea;
      return true;
    }
    const std::size_t size = atLeast > kChunk ? (atLeast + kChunk - 1) / kChunk * kChunk : kChunk;
    void* chunk = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return false;
    next_ = static_cast<char*>(chunk);
    end_ = next_ + size;
    return true;
  }

  static constexpr std::size_t kChunk = 1 << 20;
  // Zero-filled data of its own, outside the object (whose pointer to its
  // virtual table would place all of it in the file).
  CLOUDFUNCTION_CRASH_BUFFER alignas(std::max_align_t) static inline char firstArea[1 << 20];
  char* next_ = nullptr;
  char* end_ = nullptr;
};

ReportMemory reportMemory;

// The report's texts: the frames' labels and paths, copied out of the
// symbolising, and the lines written raw.
class TextStore {
 public:
  std::string_view keep(std::string_view text) {
    const std::size_t n =
        text.size() < sizeof buffer_ - used_ ? text.size() : sizeof buffer_ - used_;
    char* at = buffer_ + used_;
    for (std::size_t i = 0; i < n; ++i) at[i] = text[i];
    used_ += n;
    return {at, n};
  }

 private:
  char buffer_[64 * 1024]{};
  std::size_t used_ = 0;
};

CLOUDFUNCTION_CRASH_BUFFER constinit TextStore reportTexts;
constinit CrashFrame reportFrames[kMaxFrames];
constinit std::size_t reportFrameCount = 0;

// ---- The call chain at the fault -----------------------------------------------

// The addresses of the chain, innermost first: `pcs` as the report writes
// them, `lookups` as the debug information is asked (a return address less
// one, inside the call; the faulting instruction itself).
struct FaultChain {
  std::uintptr_t pcs[kMaxFrames];
  std::uintptr_t lookups[kMaxFrames];
  std::size_t count = 0;

  void add(std::uintptr_t pc, bool exact) {
    if (count == kMaxFrames || pc == 0) return;
    pcs[count] = pc;
    lookups[count] = exact ? pc : pc - 1;
    ++count;
  }
};

constinit FaultChain faultChain{};

struct UnwindWalk {
  FaultChain* chain;
  std::uintptr_t faultPc;
  bool reached = false;  // the interrupted frame has been met
};

// The unwinder steps from the handler through the signal frame into the
// code that faulted, and on along the unwind tables, so that frames without
// frame pointers (the C library's, the allocator's) keep their callers.
_Unwind_Reason_Code unwindStep(_Unwind_Context* context, void* argument) {
  auto& walk = *static_cast<UnwindWalk*>(argument);
  int beforeInstruction = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (!walk.reached) {
    if (ip != walk.faultPc) return _URC_NO_REASON;  // the handler's own frames
    walk.reached = true;
  }
  walk.chain->add(ip, beforeInstruction != 0 || walk.chain->count == 0);
  return walk.chain->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Along the saved frame pointers from the faulting frame: each link read
// through the pipe, and each leading outwards, so a broken chain ends the
// walk. For code the unwinder does not know.
void walkFramePointers(std::uintptr_t pc, std::uintptr_t fp, FaultChain& chain) {
  chain.add(pc, true);
  while (chain.count < kMaxFrames && fp != 0) {
    std::uintptr_t outer = 0;
    std::uintptr_t returnAddress = 0;
    if (!readWord(fp, outer) || !readWord(fp + sizeof fp, returnAddress) || returnAddress == 0)
      break;
    chain.add(returnAddress, false);
    if (outer <= fp) break;
    fp = outer;
  }
}

void walkFault(std::uintptr_t pc, std::uintptr_t fp, FaultChain& chain) {
  if (pc != 0) {
    UnwindWalk walk{&chain, pc};
    _Unwind_Backtrace(&unwindStep, &walk);
    if (chain.count > 1) return;
    chain.count = 0;
  }
  walkFramePointers(pc, fp, chain);
}

// ---- The report ------------------------------------------------------------------

// "pc 0x55d0c8a1f3c0 (exe+0x1a3c0)"
std::string_view rawFrameText(std::uintptr_t pc) {
  Line line;
  line.text("pc ").hex(pc);
  if (pc >= exeStart && pc < exeEnd) line.text(" (exe+").hex(pc - exeBias).text(")");
  return reportTexts.keep(line.view());
}

void addFrame(std::string_view label, std::string_view path, int line) {
  if (reportFrameCount == kMaxFrames) return;
  reportFrames[reportFrameCount++] = {reportTexts.keep(label), reportTexts.keep(path), line};
}

void addSymbolisedFrame(const FaultChain& chain, std::size_t index, const BareFrame& frame) {
  if (frame.Function.empty()) {
    addFrame(rawFrameText(chain.pcs[index]), {}, 0);
    return;
  }
  const TrimmedFrame trimmed = trimFrame(frame.Function, frame.File);
  addFrame(trimmed.Label, trimmed.Path, frame.Line);
}

// ---- Symbolising in a child process ------------------------------------------------
//
// The frames are symbolised in a child process, which writes them to a
// pipe, one line each: "INDEX\tFUNCTION\tFILE\tLINE\n" (FUNCTION empty:
// none known). A fault in the symbolising ends only the child, and the
// report writes the frames raw, as it does when they do not come within
// its share of the bound.
//
// The child shares the process's memory (clone with CLONE_VM, on a stack of
// its own, no fork handlers: they would take the allocator's locks), so
// that making it copies no page tables and its writes fault in no copies
// (together a millisecond and more, once a process has run a while). The
// faulting thread waits meanwhile (CLONE_VFORK), since the child runs on
// its thread's thread-local storage; the child bounds itself with a timer
// of its own and ends by the default action of any fatal signal.

// The child's lines, read by the report.
CLOUDFUNCTION_CRASH_BUFFER char childLines[64 * 1024];
#if !CF_CRASH_THREAD_SANITIZER
// The child's stack.
CLOUDFUNCTION_CRASH_BUFFER alignas(16) char childStack[kAltStackSize];
#endif

void writeToPipe(int fd, std::string_view text) {
  while (!text.empty()) {
    const long n = rawWrite(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendFrameLine(void* context, std::size_t index, const BareFrame& frame) {
  const int fd = *static_cast<int*>(context);
  Line line;
  line.number(index).text("\t").text(frame.Function).text("\t").text(frame.File).text("\t");
  line.number(static_cast<std::size_t>(frame.Line < 0 ? 0 : frame.Line)).text("\n");
  writeToPipe(fd, line.view());
}

struct ChildTask {
  const FaultChain* chain;
  int fd;
  long budgetMillis;
};

int symboliseInChild(void* data) {
  ChildTask& task = *static_cast<ChildTask*>(data);
  for (int sig : kFatalSignals) restoreDefault(sig);
  itimerval bound{};
  bound.it_value.tv_sec = task.budgetMillis / 1000;
  bound.it_value.tv_usec = task.budgetMillis % 1000 * 1000;
  ::syscall(SYS_setitimer, ITIMER_REAL, &bound, nullptr);  // SIGALRM by its default action
  const bool done = symbolizeWithoutHeap(task.chain->lookups, task.chain->count, reportMemory,
                                         kSymbolWaitMillis, &sendFrameLine, &task.fd);
  ::syscall(SYS_exit_group, done ? 0 : 1);
  return 1;
}

long nowMillis() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// Reads the child's lines until it closes the pipe or `deadline`; false
// when the deadline came first.
bool readChildLines(int fd, long deadline, std::size_t& size) {
  size = 0;
  for (;;) {
    const long left = deadline - nowMillis();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const timespec wait{left / 1000, left % 1000 * 1'000'000};
    if (::syscall(SYS_ppoll, &ready, 1, &wait, nullptr, 0) <= 0) continue;
    const long n = ::syscall(SYS_read, fd, childLines + size, sizeof childLines - size);
    if (n == 0) return true;
    if (n < 0) continue;
    size += static_cast<std::size_t>(n);
    if (size == sizeof childLines) return true;
  }
}

std::size_t parseNumber(std::string_view digits) {
  std::size_t value = 0;
  for (char c : digits)
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::size_t>(c - '0');
  return value;
}

// The frames of the child's lines; false when a line is not one.
bool addChildFrames(const FaultChain& chain, std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view fields[4];
    std::string_view rest = lines.substr(0, end);
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) return false;
      fields[i] = rest.substr(0, tab);
      rest.remove_prefix(tab + 1);
    }
    fields[3] = rest;
    const std::size_t index = parseNumber(fields[0]);
    if (index >= chain.count) return false;
    addSymbolisedFrame(chain, index,
                       BareFrame{fields[1], fields[2], static_cast<int>(parseNumber(fields[3]))});
    lines.remove_prefix(end + 1);
  }
  return true;
}

// Symbolises in a child within `budgetMillis`; false when that fails, with
// no frame added.
bool collectFramesInChild(const FaultChain& chain, long budgetMillis) {
  int fds[2];
  if (::syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) return false;
  ChildTask task{&chain, fds[1], budgetMillis};
#if CF_CRASH_THREAD_SANITIZER
  // ThreadSanitizer ends a process whose child shares its memory (it takes
  // the child for a thread it did not start): a copy of the process then.
  const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    ::syscall(SYS_close, fds[0]);
    symboliseInChild(&task);
  }
#else
  // Returns once the child has ended.
  const long child = ::clone(&symboliseInChild, childStack + sizeof childStack,
                             CLONE_VM | CLONE_VFORK | SIGCHLD, &task);
#endif
  ::syscall(SYS_close, fds[1]);
  if (child < 0) {
    ::syscall(SYS_close, fds[0]);
    return false;
  }
  std::size_t size = 0;
  const bool ended = readChildLines(fds[0], nowMillis() + budgetMillis, size);
  ::syscall(SYS_close, fds[0]);
  if (!ended) {
    ::syscall(SYS_kill, child, SIGKILL);
    return false;
  }
  int status = 0;
  if (::syscall(SYS_wait4, child, &status, 0, nullptr) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return false;
  if (addChildFrames(chain, {childLines, size})) return true;
  reportFrameCount = 0;
  return false;
}

void collectFrames(const FaultChain& chain) {
  if (collectFramesInChild(chain, reportBoundMillis * kSymbolShare / 100)) return;
  reportFrameCount = 0;
  for (std::size_t i = 0; i < chain.count; ++i) addFrame(rawFrameText(chain.pcs[i]), {}, 0);
}

void writeFrames() {
  for (std::size_t i = 0; i < reportFrameCount; ++i) {
    const CrashFrame& frame = reportFrames[i];
    Line line;
    line.text("\t").text(frame.Label);
    if (!frame.Path.empty() || frame.Line != 0)
      line.text(" (")
          .text(frame.Path)
          .text(":")
          .number(static_cast<std::size_t>(frame.Line))
          .text(")");
    line.text("\n").write();
  }
}

// The process ends within the bound whatever the report waits for: SIGALRM
// by its default action, unblocked on this thread.
void boundTheReport() {
  restoreDefault(SIGALRM);
  sigset_t alarmOnly;
  ::sigemptyset(&alarmOnly);
  ::sigaddset(&alarmOnly, SIGALRM);
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &alarmOnly, nullptr, _NSIG / 8);
  itimerval bound{};
  bound.it_value.tv_sec = reportBoundMillis / 1000;
  bound.it_value.tv_usec = reportBoundMillis % 1000 * 1000;
  ::syscall(SYS_setitimer, ITIMER_REAL, &bound, nullptr);
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  if (sig == SIGABRT && terminating.load()) return reraise(sig);  // already reported
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none == self) return reraise(sig);  // a fault while reporting: end at once
    for (;;) ::pause();                     // another thread reports and ends the process
  }
  boundTheReport();
  reportingThread = true;
  std::uintptr_t pc = 0;
  std::uintptr_t fp = 0;
  programCounterAndFrame(context, pc, fp);

  const SignalName* known = nullptr;
  for (const SignalName& n : kNames)
    if (n.sig == sig) known = &n;
  Line type;
  Line message;
  if (known != nullptr) {
    type.text(known->name);
    message.text(known->meaning);
  } else {
    type.text("signal ").number(static_cast<std::size_t>(sig));
    message.text("signal ").number(static_cast<std::size_t>(sig));
  }
  if (sig != SIGABRT)
    message.text(" at address ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));

  Line head;
  head.text("fatal signal ").text(type.view());
  if (known != nullptr) head.text(" (").text(known->meaning).text(")");
  if (sig != SIGABRT)
    head.text(" at address ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  head.text(" [pc ").hex(pc).text("]\n").write();

  walkFault(pc, fp, faultChain);
  collectFrames(faultChain);
  writeFrames();

  if (const CrashAnswer answer = crashAnswer.load(); answer != nullptr)
    answer(NativeCrash{reportTexts.keep(type.view()), reportTexts.keep(message.view()),
                       reportFrames, reportFrameCount});
  reraise(sig);
}

int findExecutable(dl_phdr_info* info, std::size_t, void*) {
  // The first module listed is the executable.
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  LoadedExtent(*info, low, high);
  exeBias = info->dlpi_addr;
  exeStart = low;
  exeEnd = high;
  return 1;
}

void writeTerminateReport() {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    writeAll("terminate called without an active exception\n");
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (...) {
    try {
      const std::string type = errors::currentExceptionTypeName();
      panicInfo info = getPanicInfo();
      std::string report = "terminate called after throwing " + (type.empty() ? "{...}" : type) +
                           ": " + info.Message + "\n";
      for (const auto& frame : info.StackTrace)
        report +=
            "\t" + frame->Label + " (" + frame->Path + ":" + std::to_string(frame->Line) + ")\n";
      writeAll(report);
    } catch (...) {
      writeAll("terminate called after throwing an exception (its report failed)\n");
    }
  }
}

[[noreturn]] void onTerminate() {
  terminating.store(true);
  writeTerminateReport();
  std::abort();
}

}  // namespace

void SetCrashAnswer(CrashAnswer answer) { crashAnswer.store(answer); }

namespace {

// Alternate stacks for threads after the first: mapped kStacksPerMapping
// at a time, and taken back when a thread ends, for the next thread. A
// burst that makes hundreds of pool threads so maps a few times, not once
// per thread (each mapping takes the process's address-space lock that
// every thread creation takes too), and threads that come and go reuse
// the same stacks instead of leaving theirs mapped.
class AltStacks {
 public:
  static constexpr std::size_t kStacksPerMapping = 16;

  // A stack of kAltStackSize bytes, or null when the system has no memory.
  static void* Take() {
    std::lock_guard lock(mu);
    if (free == nullptr) {
      void* mapped = ::mmap(nullptr, kAltStackSize * kStacksPerMapping, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      for (std::size_t i = 0; i < kStacksPerMapping; ++i)
        push(static_cast<char*>(mapped) + i * kAltStackSize);
    }
    FreeStack* stack = free;
    free = stack->next;
    return stack;
  }
  static void Give(void* stack) {
    std::lock_guard lock(mu);
    push(stack);
  }

 private:
  // A free stack's first bytes link it to the next.
  struct FreeStack {
    FreeStack* next;
  };
  static void push(void* memory) {
    auto* stack = static_cast<FreeStack*>(memory);
    stack->next = free;
    free = stack;
  }
  static inline std::mutex mu;
  static inline FreeStack* free = nullptr;
};

// The calling thread's alternate stack, given back when the thread ends.
struct ThreadAltStack {
  void* memory = nullptr;
  ~ThreadAltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) AltStacks::Give(memory);
  }
};

}  // namespace

void EnsureCrashStack() {
  thread_local bool given = false;
  if (given) return;
  given = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // The first thread to ask (the main thread, at start-up) takes
  // zero-filled data instead of a mapping: one system call fewer on the way
  // to the first answer, and untouched it costs no memory. It keeps it for
  // the process's life.
  CLOUDFUNCTION_CRASH_BUFFER alignas(16) static char firstStack[kAltStackSize];
  static std::atomic<bool> firstTaken{false};
  const bool first = !firstTaken.exchange(true);
  void* memory = first ? firstStack : AltStacks::Take();
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    if (!first) AltStacks::Give(memory);
    return;
  }
  if (!first) {
    thread_local ThreadAltStack mine;
    mine.memory = memory;
  }
}

void InstallCrashHandlers() {
  if (installed.exchange(true)) return;
  // Read once, before any thread of the program's own: the handler may not
  // read the environment.
  if (const char* bound = std::getenv("CF_CRASH_REPORT_MS"); bound != nullptr) {
    const long millis = std::strtol(bound, nullptr, 10);
    if (millis > 0) reportBoundMillis = millis;
  }
  if (::pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) != 0) probePipe[0] = probePipe[1] = -1;
  ::dl_iterate_phdr(&findExecutable, nullptr);
  EnsureCrashStack();
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(&onTerminate);
}

}  // namespace cloudfunction
