// A test function for the local host's tests, whose handler does what its
// event says:
//   {"op":"print"}              a line on standard output and one on standard
//                               error, then replies {"text":"printed"};
//   {"op":"object"}             replies a nested object with lists;
//   {"op":"fail"}               fails with the error "it failed";
//   {"op":"throw"}              throws, so the reply is a crash report;
//   {"op":"segv"}               writes through a null pointer;
//   {"op":"abort"}              calls std::abort;
//   {"op":"exit","code":N}      ends the process with status N;
//   {"op":"kill"}               ends the process by SIGKILL;
//   {"op":"sleep","ms":N}       sleeps N ms whatever its deadline;
//   {"op":"pid"}                replies its process id;
//   {"op":"env","name":V}       replies the value of variable V;
//   {"op":"context"}            replies the client context's custom "k" and
//                               the time limit;
//   {"op":"alloc","mb":N}       touches N MB, kept until the process ends;
//   {"op":"peak","mb":N}        touches N MB and gives them back at once;
//   {"op":"size","name":V}      replies the length of V.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudfunction/entry.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace record = cloudfunction::record;

struct ProbeEvent {
  std::string Op;
  int64_t Ms = 0;
  int64_t Code = 0;
  int64_t Mb = 0;
  std::string Name;

  static constexpr auto Fields() {
    using T = ProbeEvent;
    return record::fields(
        record::field("Op", &T::Op).Json("op"), record::field("Ms", &T::Ms).Json("ms"),
        record::field("Code", &T::Code).Json("code"), record::field("Mb", &T::Mb).Json("mb"),
        record::field("Name", &T::Name).Json("name"));
  }
};

struct Nested {
  bool Ok = false;
  static constexpr auto Fields() {
    return record::fields(record::field("Ok", &Nested::Ok).Json("ok"));
  }
};

struct Object {
  std::string Name;
  std::vector<int64_t> Items;
  std::vector<int64_t> Empty;
  Nested Inner;
  static constexpr auto Fields() {
    using T = Object;
    return record::fields(record::field("Name", &T::Name).Json("name"),
                          record::field("Items", &T::Items).Json("items"),
                          record::field("Empty", &T::Empty).Json("empty"),
                          record::field("Inner", &T::Inner).Json("nested"));
  }
};

struct ProbeReply {
  std::string Text;
  int64_t Pid = 0;
  std::shared_ptr<Object> Obj;
  static constexpr auto Fields() {
    using T = ProbeReply;
    return record::fields(record::field("Text", &T::Text).Json("text").OmitEmpty(),
                          record::field("Pid", &T::Pid).Json("pid").OmitEmpty(),
                          record::field("Obj", &T::Obj).Json("object").OmitEmpty());
  }
};

std::mutex keptMu;
std::vector<std::unique_ptr<char[]>> kept;

std::pair<ProbeReply, errors::Error> probe(const functioncontext::ContextPtr& ctx,
                                           const ProbeEvent& event) {
  ProbeReply reply;
  if (event.Op == "print") {
    [[maybe_unused]] ssize_t out = ::write(1, "to stdout\n", 10);
    [[maybe_unused]] ssize_t err = ::write(2, "to stderr\n", 10);
    reply.Text = "printed";
  } else if (event.Op == "object") {
    reply.Obj = std::make_shared<Object>(Object{"a{\"b\"}:,[", {1, 2}, {}, Nested{true}});
  } else if (event.Op == "fail") {
    return {reply, errors::New("it failed")};
  } else if (event.Op == "throw") {
    throw std::runtime_error("thrown");
  } else if (event.Op == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (event.Op == "abort") {
    std::abort();
  } else if (event.Op == "exit") {
    std::_Exit(static_cast<int>(event.Code));
  } else if (event.Op == "kill") {
    std::raise(SIGKILL);
  } else if (event.Op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(event.Ms));
    reply.Text = "slept";
  } else if (event.Op == "pid") {
    reply.Pid = ::getpid();
  } else if (event.Op == "env") {
    reply.Text = environment::Get(event.Name).value_or("<unset>");
  } else if (event.Op == "context") {
    auto lc = functioncontext::FromContext(*ctx);
    const auto& custom = lc->ClientContext.Custom;
    std::string k = custom && custom->count("k") ? custom->at("k") : "<none>";
    reply.Text = k + " " + std::to_string(lc->TimeLimitInMs);
  } else if (event.Op == "alloc") {
    size_t bytes = static_cast<size_t>(event.Mb) << 20;
    std::unique_ptr<char[]> block(new char[bytes]);
    std::memset(block.get(), 1, bytes);
    std::lock_guard lock(keptMu);
    kept.push_back(std::move(block));
    reply.Text = "allocated";
  } else if (event.Op == "peak") {
    // Mapped directly, so that the memory leaves the process when unmapped
    // whatever the allocator (or a sanitizer's) would keep.
    size_t bytes = static_cast<size_t>(event.Mb) << 20;
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return {reply, errors::New("mmap failed")};
    std::memset(block, 1, bytes);
    ::munmap(block, bytes);
    reply.Text = "peaked";
  } else if (event.Op == "size") {
    reply.Text = std::to_string(event.Name.size());
  } else {
    return {reply, errors::New("unknown op " + event.Op)};
  }
  return {reply, nullptr};
}

int main() { cloudfunction::Start(probe); }
