// Feeds arbitrary bytes to the JSON reader as each document that reaches
// the runtime from outside: an invocation payload (the greeter's
// DefineEvent), a client context and an invocation environment (a map of
// texts). For each target:
//   - a malformed document leaves the target exactly as it was;
//   - the only failures are a syntax error and a type mismatch, and the
//     syntax error comes exactly when the well-formedness check fails;
//   - reading gives the same value and error as the full check followed by
//     the decoder (which an object of plain strings skips);
//   - whatever was read writes out as a well-formed document that reads
//     back, with no failure, to the same value, and writes again to the
//     same bytes.
// A broken property aborts, which libFuzzer reports as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/json.h"
#include "greeter.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace json = cloudfunction::json;

namespace {

using Texts = std::optional<std::map<std::string, std::string>>;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool same(const DefineEvent& a, const DefineEvent& b) {
  return a.Key1 == b.Key1 && a.Key2 == b.Key2;
}

bool same(const functioncontext::ClientContext& a, const functioncontext::ClientContext& b) {
  auto app = [](const functioncontext::ClientApplication& c) {
    return std::tie(c.InstallationID, c.AppTitle, c.AppVersionCode, c.AppPackageName);
  };
  return app(a.Client) == app(b.Client) && a.Env == b.Env && a.Custom == b.Custom;
}

bool same(const Texts& a, const Texts& b) { return a == b; }

// Targets that hold something before reading, so that a change shows.
DefineEvent filled(DefineEvent*) { return {"before-1", "before-2"}; }

functioncontext::ClientContext filled(functioncontext::ClientContext*) {
  functioncontext::ClientContext c;
  c.Client.AppTitle = "before";
  c.Custom = std::map<std::string, std::string>{{"k", "v"}};
  return c;
}

Texts filled(Texts*) { return std::map<std::string, std::string>{{"before", "x"}}; }

template <class T>
void check(std::string_view data, bool wellFormed) {
  const T before = filled(static_cast<T*>(nullptr));
  T value = before;
  errors::Error err = json::Unmarshal(data, value);
  T twoPasses = before;
  errors::Error twoPassesErr = json::detail::unmarshalInTwoPasses(data, twoPasses);
  if ((err ? err->Error() : "") != (twoPassesErr ? twoPassesErr->Error() : "") ||
      !same(value, twoPasses))
    broken("reading differs from the two passes");
  if (err) {
    const bool syntax = dynamic_cast<const json::SyntaxError*>(err.get()) != nullptr;
    const bool mismatch = dynamic_cast<const json::UnmarshalTypeError*>(err.get()) != nullptr;
    if (!syntax && !mismatch) broken("unexpected failure:", err->Error());
    if (syntax == wellFormed) broken("syntax error disagrees with the well-formedness check");
    if (syntax) {
      if (!same(value, before)) broken("a malformed document changed the target");
      return;
    }
  } else if (!wellFormed) {
    broken("a malformed document was read without failure");
  }

  // Whatever was read, also after a mismatch, is a value the writer takes.
  std::string out;
  if (errors::Error e = json::Marshal(value, out)) broken("writing failed:", e->Error());
  if (json::Valid(out)) broken("written document is malformed:", out);
  T again{};
  if (errors::Error e = json::Unmarshal(out, again)) broken("reading back failed:", e->Error());
  if (!same(value, again)) broken("read back to a different value:", out);
  std::string twice;
  if (errors::Error e = json::Marshal(again, twice)) broken("writing again failed:", e->Error());
  if (twice != out) broken("written twice differently:", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const bool wellFormed = json::Valid(doc) == nullptr;
  check<DefineEvent>(doc, wellFormed);
  check<functioncontext::ClientContext>(doc, wellFormed);
  check<Texts>(doc, wellFormed);
  return 0;
}
