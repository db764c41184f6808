// A test function whose handler misbehaves as its event says:
//   {"op":"throw","kind":K}   throws a value of kind K (see throwKind), or
//                             has the standard library throw (see
//                             throwFromLibrary);
//   {"op":"fail"}             returns an error (a failure report, no crash);
//   {"op":"block","ms":N}     sleeps N ms whatever its deadline;
//   {"op":"wait","ms":N}      waits up to N ms for its Context to end and
//                             fails with the Context's reason;
//   {"op":"segv"}             writes through a null pointer;
//   {"op":"malloc_segv"}      faults while the allocator's lock is held;
//   {"op":"abort"}            calls std::abort;
//   {"op":"terminate"}        lets a runtime_error leave a noexcept function;
//   {"op":"env","name":V}     reads V, which the invocation's environment
//                             sets, writes V_SEEN and reads it back, and
//                             replies with V's value.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudfunction/entry.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace record = cloudfunction::record;

struct FaultEvent {
  std::string Op;
  std::string Kind;
  int64_t Ms = 0;
  std::string Name;

  static constexpr auto Fields() {
    return record::fields(record::field("Op", &FaultEvent::Op).Json("op"),
                          record::field("Kind", &FaultEvent::Kind).Json("kind"),
                          record::field("Ms", &FaultEvent::Ms).Json("ms"),
                          record::field("Name", &FaultEvent::Name).Json("name"));
  }
};

enum class Color { Red };

// An exception that describes itself with no text at all.
struct Unprintable : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

// An error type of its own, which a handler could also return.
class QuotaError final : public errors::ErrorValue {
 public:
  std::string Error() const override { return "quota exhausted"; }
};

[[noreturn, gnu::noinline]] void throwLocal(int) {
  struct Local {};
  throw Local{};
}

[[gnu::noinline]] void deep(int levels) {
  if (levels == 0) throw std::runtime_error("deep");
  deep(levels - 1);
  asm volatile("");  // keeps the recursion from becoming a loop
}

void* volatile kept = nullptr;
constexpr std::size_t kHuge = std::size_t{1} << 62;

// Calls into the standard library that throw from inside it, each on the
// line that the tests look for by its marker comment.
[[gnu::noinline]] void throwFromLibrary(const std::string& kind) {
  if (kind == "bad_locale") std::locale("no-such-locale");  // library throw: bad_locale
  if (kind == "failed_allocation")
    kept = ::operator new(kHuge);                              // library throw: failed_allocation
  if (kind == "vector_at") kept = &std::vector<int>(1).at(1);  // library throw: vector_at
  if (kind == "stoi") (void)std::stoi("no number");            // library throw: stoi
}

[[noreturn]] void throwKind(const std::string& kind) {
  static int target = 7;
  throwFromLibrary(kind);
  if (kind == "runtime_error") throw std::runtime_error("boom");
  if (kind == "logic_error") throw std::logic_error("logic");
  if (kind == "out_of_range") (void)std::vector<int>().at(1);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "int") throw 42;
  if (kind == "double") throw 2.5;
  if (kind == "bool") throw true;
  if (kind == "char") throw 'x';
  if (kind == "string") throw std::string("text");
  if (kind == "c_string") throw "literal";
  if (kind == "null_c_string") throw static_cast<const char*>(nullptr);
  if (kind == "pointer") throw &target;
  if (kind == "null_pointer") throw static_cast<int*>(nullptr);
  if (kind == "error") throw errors::New("an error value");
  if (kind == "shared_error") throw std::make_shared<QuotaError>();
  if (kind == "null_error") throw errors::Error();
  if (kind == "local_class") throwLocal(1);
  if (kind == "record") throw FaultEvent{"a", "b", 3, "d"};
  if (kind == "enum") throw Color::Red;
  if (kind == "lambda") throw [] {};
  if (kind == "nested") {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(std::logic_error("outer"));
    }
  }
  if (kind == "rethrow") {
    try {
      throw std::runtime_error("again");
    } catch (...) {
      throw;
    }
  }
  if (kind == "stored") std::rethrow_exception(std::make_exception_ptr(std::runtime_error("kept")));
  if (kind == "other_thread") {
    std::exception_ptr caught;
    std::thread([&] {
      try {
        throw std::runtime_error("elsewhere");
      } catch (...) {
        caught = std::current_exception();
      }
    }).join();
    std::rethrow_exception(caught);
  }
  if (kind == "unprintable") throw Unprintable();
  if (kind == "huge") throw std::runtime_error(std::string(1 << 20, 'h'));
  if (kind == "deep") deep(200);
  throw nullptr;  // "nullptr", and any kind not listed
}

int* volatile nowhere = nullptr;

[[gnu::noinline]] void writeThroughNull() {
  *nowhere = 1;
  asm volatile("");
}

ssize_t faultingWrite(void*, const char*, size_t) {
  writeThroughNull();
  return 0;
}

// malloc_stats writes to standard error while it holds the allocator's
// lock; standard error is swapped for a stream whose writes fault.
[[gnu::noinline]] void faultInsideMalloc() {
  FILE* faulting = fopencookie(nullptr, "w", {nullptr, &faultingWrite, nullptr, nullptr});
  std::setvbuf(faulting, nullptr, _IONBF, 0);
  stderr = faulting;
  malloc_stats();
}

[[gnu::noinline]] void throwRuntimeError() { throw std::runtime_error("out of noexcept"); }

[[gnu::noinline]] void throwOutOfNoexcept() noexcept { throwRuntimeError(); }

std::pair<std::string, errors::Error> misbehave(const functioncontext::ContextPtr& ctx,
                                                const FaultEvent& event) {
  if (event.Op == "fail") return {"", errors::New("failed as asked")};
  if (event.Op == "throw") throwKind(event.Kind);
  if (event.Op == "segv") writeThroughNull();
  if (event.Op == "malloc_segv") faultInsideMalloc();
  if (event.Op == "abort") std::abort();
  if (event.Op == "terminate") throwOutOfNoexcept();
  if (event.Op == "block") {
    std::this_thread::sleep_for(std::chrono::milliseconds(event.Ms));
    return {"slept", nullptr};
  }
  if (event.Op == "wait") {
    if (!ctx->Done().WaitFor(std::chrono::milliseconds(event.Ms))) return {"not ended", nullptr};
    return {"", ctx->Err()};
  }
  if (event.Op == "env") {
    std::string value = environment::Get(event.Name).value_or("<unset>");
    environment::Set(event.Name + "_SEEN", value);
    if (environment::Get(event.Name + "_SEEN") != value) return {"", errors::New("lost a write")};
    return {value, nullptr};
  }
  return {"", errors::New("unknown op " + event.Op)};
}

int main() { cloudfunction::Start(misbehave); }
