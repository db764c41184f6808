#include "cloudfunction/crash_signals.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/panic.h"

namespace cloudfunction {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxFrames = 32;
// Big enough for the handler's frames; the system's minimum is smaller.
constexpr std::size_t kAltStackSize = 64 * 1024;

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
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) text(std::string_view(&digits[--n], 1));
    return *this;
  }
  void write() { writeAll({buffer_, size_}); }

 private:
  char buffer_[256];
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

void writeFrame(std::size_t index, std::uintptr_t pc) {
  Line line;
  line.text("frame ").number(index).text(": pc ").hex(pc);
  if (pc >= exeStart && pc < exeEnd) line.text(" (exe+").hex(pc - exeBias).text(")");
  line.text("\n").write();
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

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  if (sig == SIGABRT && terminating.load()) return reraise(sig);  // already reported
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none == self) return reraise(sig);  // a fault while reporting: end at once
    for (;;) ::pause();                     // another thread reports and ends the process
  }
  std::uintptr_t pc = 0;
  std::uintptr_t fp = 0;
  programCounterAndFrame(context, pc, fp);

  Line head;
  head.text("fatal signal ");
  const SignalName* known = nullptr;
  for (const SignalName& n : kNames)
    if (n.sig == sig) known = &n;
  if (known != nullptr) {
    head.text(known->name).text(" (").text(known->meaning).text(")");
  } else {
    head.text("signal ").number(static_cast<std::size_t>(sig));
  }
  if (sig != SIGABRT)
    head.text(" at address ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  head.text(" [pc ").hex(pc).text("]\n").write();

  std::size_t count = 0;
  if (pc != 0) writeFrame(count++, pc);
  // Along the saved frame pointers: each link read through the pipe, and
  // each leading outwards, so a broken chain ends the walk.
  while (count < kMaxFrames && fp != 0) {
    std::uintptr_t outer = 0;
    std::uintptr_t returnAddress = 0;
    if (!readWord(fp, outer) || !readWord(fp + sizeof fp, returnAddress) || returnAddress == 0)
      break;
    writeFrame(count++, returnAddress);
    if (outer <= fp) break;
    fp = outer;
  }
  reraise(sig);
}

int findExecutable(dl_phdr_info* info, std::size_t, void*) {
  // The first module listed is the executable.
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (start < low) low = start;
    if (start + segment.p_memsz > high) high = start + segment.p_memsz;
  }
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

void EnsureCrashStack() {
  thread_local bool given = false;
  if (given) return;
  given = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // Kept for the thread's life and the process's: a thread's exit does not
  // run on it, and the few threads of the pool make it small.
  void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kAltStackSize);
}

void InstallCrashHandlers() {
  if (installed.exchange(true)) return;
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
