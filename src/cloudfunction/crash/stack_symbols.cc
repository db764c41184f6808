// Symbolising, and turning C++ names into qualified function names.
//
// Frames come from the debug information of the module that holds each
// address, read unit by unit where it lies (module_symbols.h). An
// executable whose debug sections are compressed, which that reader does
// not read, is symbolised by the libbacktrace that ships with GCC instead:
// it decompresses and indexes all of them on the first report.
#include "cloudfunction/crash/stack_symbols.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <type_traits>

#include "cloudfunction/crash/module_symbols.h"
#include "cloudfunction/crash/signal_safe_demangle.h"
#include "cloudfunction/errors/type_name.h"

#include CF_BACKTRACE_H

namespace cloudfunction {
namespace {

// ---- Names -----------------------------------------------------------------
//
// Names are worked on in strings and lists of the default memory resource:
// the heap, except in the fatal-signal handler, which puts a memory area set
// aside for it in the heap's place (see qualifiedFunctionNameNoHeap).

using Text = std::pmr::string;

struct Scope {
  enum class Kind { Named, AnonymousNamespace, Lambda, UnnamedType };
  Kind kind = Kind::Named;
  Text name;  // identifier or operator name; empty for the unnamed kinds
  Text number;
  bool templateArguments = false;
  bool parameters = false;        // a function: its parameter list was there
  bool memberQualifiers = false;  // const, volatile, & or && after the parameters
};

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// The position just past the group that opens at `open` ("(", "<", "[" or
// "{"), counting every kind of bracket, so "<void (int)>" closes where it
// should. "->" inside an expression is not a closing bracket.
std::size_t skipGroup(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || (c == '>' && (i == 0 || s[i - 1] != '-'))) {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

// The length of the operator name that starts at `at` ("operator" and what
// follows it), or 0 when none starts there.
std::size_t operatorLength(std::string_view s, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  if (s.substr(at, kOperator.size()) != kOperator) return 0;
  std::size_t i = at + kOperator.size();
  if (i < s.size() && isIdentifierChar(s[i])) return 0;  // "operators", "operator_x"
  if (s.substr(i, 2) == "()" || s.substr(i, 2) == "[]") return i + 2 - at;
  if (i < s.size() && s[i] == ' ') {
    for (std::string_view word : {"new", "delete"}) {
      if (s.substr(i + 1, word.size()) == word &&
          (i + 1 + word.size() == s.size() || !isIdentifierChar(s[i + 1 + word.size()]))) {
        std::size_t end = i + 1 + word.size();
        if (s.substr(end, 2) == "[]") end += 2;
        return end - at;
      }
    }
    // A conversion operator: its type runs up to the parameter list.
    std::size_t j = i;
    while (j < s.size() && s[j] != '(') j = s[j] == '<' ? skipGroup(s, j) : j + 1;
    return j - at;
  }
  if (i < s.size() && s[i] == '"') {  // a literal operator: operator"" _suffix
    std::size_t j = i;
    while (j < s.size() && (s[j] == '"' || s[j] == ' ')) ++j;
    while (j < s.size() && isIdentifierChar(s[j])) ++j;
    return j - at;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  std::size_t j = i;
  while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
  return j - at;
}

// Splits a demangled name into its scopes, outermost first; the last one is
// the function. A return type (or the words of a special name such as
// "non-virtual thunk to") ends at a space outside any bracket and is dropped
// with everything before it.
std::pmr::vector<Scope> splitScopes(std::string_view s) {
  // Clone suffixes: "f(int) [clone .cold]", possibly several.
  for (std::size_t at; (at = s.rfind(" [clone ")) != std::string_view::npos && s.ends_with(']');)
    s = s.substr(0, at);

  std::pmr::vector<Scope> scopes;
  Scope current;
  bool inQualifiers = false;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == "::") {
      scopes.push_back(std::move(current));
      current = Scope();
      inQualifiers = false;
      i += 2;
      continue;
    }
    const char c = s[i];
    if (inQualifiers) {
      if (c != ' ') current.memberQualifiers = true;
      ++i;
      continue;
    }
    if (c == ' ') {
      if (current.parameters) {
        inQualifiers = true;
      } else {
        scopes.clear();
        current = Scope();
      }
      ++i;
      continue;
    }
    if (current.name.empty() && s.substr(i).starts_with("(anonymous namespace)")) {
      current.kind = Scope::Kind::AnonymousNamespace;
      i += std::string_view("(anonymous namespace)").size();
      continue;
    }
    if (c == '{') {
      const std::size_t end = skipGroup(s, i);
      const std::string_view inside = s.substr(i + 1, end - i - 2);
      const std::size_t hash = inside.rfind('#');
      if (inside.starts_with("lambda")) {
        current.kind = Scope::Kind::Lambda;
      } else {
        current.kind = Scope::Kind::UnnamedType;
        current.name = inside.substr(0, inside.find('#'));
        std::erase(current.name, ' ');
      }
      if (hash != std::string_view::npos) current.number = inside.substr(hash + 1);
      i = end;
      continue;
    }
    if (c == '<') {
      current.templateArguments = true;
      i = skipGroup(s, i);
      continue;
    }
    if (c == '(') {
      current.parameters = true;
      i = skipGroup(s, i);
      continue;
    }
    if (c == '[') {  // an ABI tag: "name[abi:cxx11]"
      i = skipGroup(s, i);
      continue;
    }
    if (current.name.empty()) {
      if (const std::size_t length = operatorLength(s, i); length > 0) {
        current.name = s.substr(i, length);
        i += length;
        continue;
      }
    }
    current.name.push_back(c);
    ++i;
  }
  scopes.push_back(std::move(current));
  return scopes;
}

// A lambda that one compiler names "$_N" (counted from 0 in its file).
bool isNumberedLambdaName(std::string_view name) {
  if (!name.starts_with("$_") || name.size() == 2) return false;
  for (char c : name.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

// The standard library names its classes in lower case too; inside it only
// these scopes are namespaces.
constexpr std::string_view kStandardNamespaces[] = {
    "__cxx11",     "__cxx1998",       "__debug",
    "__detail",    "__exception_ptr", "__parallel",
    "_V2",         "chrono",          "chrono_literals",
    "execution",   "experimental",    "filesystem",
    "literals",    "numbers",         "placeholders",
    "pmr",         "ranges",          "regex_constants",
    "rel_ops",     "string_literals", "string_view_literals",
    "this_thread", "views",
};

bool looksLikeNamespace(const Scope& scope, std::string_view package) {
  if (scope.kind != Scope::Kind::Named || scope.templateArguments || scope.parameters) return false;
  if (package == "std" || package.starts_with("std/")) {
    for (std::string_view name : kStandardNamespaces)
      if (scope.name == name) return true;
    return false;
  }
  std::size_t i = 0;
  while (i < scope.name.size() && scope.name[i] == '_') ++i;
  return i < scope.name.size() && scope.name[i] >= 'a' && scope.name[i] <= 'z';
}

// Appends the decimal digits of `value`.
void appendNumber(Text& out, unsigned long value) {
  char room[20];
  out.append(decimalDigits(value, room));
}

Text partName(const Scope& scope) {
  Text out;
  switch (scope.kind) {
    case Scope::Kind::Lambda: return out.append("lambda").append(scope.number);
    case Scope::Kind::UnnamedType: return out.append(scope.name).append(scope.number);
    default: break;
  }
  if (isNumberedLambdaName(scope.name)) {
    out.append("lambda");
    appendNumber(out, std::strtoul(scope.name.c_str() + 2, nullptr, 10) + 1);
    return out;
  }
  return scope.name;
}

std::string demangled(std::string_view name) {
  if (!name.starts_with("_Z")) return std::string(name);
  return errors::demangle(std::string(name).c_str());
}

// The function's own name, without its scopes or template arguments.
std::string baseName(std::string_view name) {
  std::pmr::vector<Scope> scopes = splitScopes(demangled(name));
  return std::string(scopes.back().name);
}

// qualifiedFunctionName of a name already demangled (`name`), `original`
// being the name as given.
Text qualifiedFromDemangled(std::string_view name, std::string_view original) {
  std::pmr::vector<Scope> scopes = splitScopes(name);

  // A class shown by the function itself: the scope that holds a qualified
  // member function, a constructor or a destructor.
  std::size_t provenClass = scopes.size();
  if (scopes.size() >= 2) {
    const Scope& function = scopes.back();
    const Scope& holder = scopes[scopes.size() - 2];
    if (function.memberQualifiers || function.name == holder.name ||
        function.name == "~" + holder.name)
      provenClass = scopes.size() - 2;
  }
  // A lambda's call operator stands for the lambda.
  if (scopes.size() >= 2 && scopes.back().name == "operator()") {
    const Scope& holder = scopes[scopes.size() - 2];
    if (holder.kind == Scope::Kind::Lambda || isNumberedLambdaName(holder.name)) {
      scopes.pop_back();
      provenClass = scopes.size();
    }
  }
  Text package;
  Text inside;
  bool inPackage = true;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const Scope& scope = scopes[i];
    if (scope.kind == Scope::Kind::AnonymousNamespace) continue;
    if (inPackage && i + 1 < scopes.size() && i != provenClass &&
        looksLikeNamespace(scope, package)) {
      if (!package.empty()) package.push_back('/');
      package += scope.name;
      continue;
    }
    inPackage = false;
    if (!inside.empty()) inside.push_back('.');
    inside += partName(scope);
  }
  if (inside.empty()) inside = original;  // nothing readable: keep it whole
  Text out(package.empty() ? Text("main") : package);
  out.push_back('.');
  out += inside;
  return out;
}

// ---- The walker --------------------------------------------------------------

void ignoreError(void*, const char*, int) {}

backtrace_state* symbolState() {
  // Created on the first crash report of an executable whose debug
  // information is compressed. Calls into it are serialised by symbolLock().
  static backtrace_state* const state =
      backtrace_create_state(ExecutablePath(), /*threaded=*/0, &ignoreError, nullptr);
  return state;
}

// Whether libbacktrace symbolises (compressed debug information) rather
// than the reader of module_symbols.h. Decided on the first report, under
// symbolLock().
bool byLibbacktrace() {
  static const bool compressed = ExecutableDebugInfoCompressed();
  return compressed;
}

// Held around every call into libbacktrace. Its own thread-safe mode
// synchronises through atomics in code built without the thread sanitizer,
// which then reports the handing over of its memory between threads as
// races; one lock that every build can see keeps concurrent crash reports
// plainly correct, at the cost of symbolising them one at a time.
// Initialised before the program runs, so that the fatal-signal handler can
// take it without creating it (creating it would allocate); its destructor
// does nothing, so crash reports while the process exits still have it.
constinit std::mutex symbolMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

std::mutex& symbolLock() { return symbolMutex; }

struct RawFrame {
  std::string function;  // empty when the debug information names none
  std::string file;
  int line = 0;
};

int collectFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  try {
    static_cast<std::vector<RawFrame>*>(data)->push_back(
        {function ? function : "", file ? file : "", line});
    return 0;
  } catch (...) {
    return 1;  // out of memory: stop here
  }
}

void collectSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  try {
    if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
  } catch (...) {
  }
}

void collectSourceFrame(void* data, const dwarf::SourceFrame& frame) {
  try {
    static_cast<std::vector<RawFrame>*>(data)->push_back(
        {std::string(frame.function), std::string(frame.file), frame.line});
  } catch (...) {
    // Out of memory: the frames found so far are kept.
  }
}

// The frames at `pc`, under symbolLock().
void rawFramesAt(std::uintptr_t pc, std::vector<RawFrame>& raw) {
  if (!byLibbacktrace()) return ModuleFramesAt(pc, &collectSourceFrame, &raw);
  if (backtrace_state* state = symbolState())
    backtrace_pcinfo(state, pc, &collectFrame, &ignoreError, &raw);
}

// The symbol that holds `pc`, under symbolLock(); empty when none does.
std::string symbolAt(std::uintptr_t pc) {
  std::string symbol;
  if (!byLibbacktrace()) {
    symbol = ModuleSymbolAt(pc);
  } else if (backtrace_state* state = symbolState()) {
    backtrace_syminfo(state, pc, &collectSymbol, &ignoreError, &symbol);
  }
  return symbol;
}

}  // namespace

std::string qualifiedFunctionName(std::string_view name) {
  return std::string(qualifiedFromDemangled(demangled(name), name));
}

void appendFramesAt(std::uintptr_t pc, std::vector<CallFrame>& out) {
  std::unique_lock lock(symbolLock());
  std::vector<RawFrame> raw;
  rawFramesAt(pc, raw);
  if (raw.empty()) raw.emplace_back();
  // The last frame is the function that holds the code. The debug
  // information may name it plainly (a function with internal linkage, a
  // lambda) or not at all; its symbol then gives the full name, provided it
  // is that same function.
  RawFrame& holder = raw.back();
  if (!holder.function.starts_with("_Z")) {
    std::string symbol = symbolAt(pc);
    if (!symbol.empty() &&
        (holder.function.empty() ||
         (symbol.starts_with("_Z") && baseName(symbol) == baseName(holder.function))))
      holder.function = std::move(symbol);
  }
  lock.unlock();
  for (RawFrame& frame : raw) {
    if (frame.function.empty()) continue;  // no known function here
    out.push_back({qualifiedFunctionName(frame.function), std::move(frame.file), frame.line});
  }
}

// ---- Symbolising in the fatal-signal handler --------------------------------

namespace {

// The demangled outline of a name, or the name itself when it is not
// mangled or not read.
Text outlined(std::string_view name) {
  Text out;
  if (name.starts_with("_Z") && demangleOutline(name, out)) return out;
  return Text(name);
}

Text outlinedBaseName(std::string_view name) {
  std::pmr::vector<Scope> scopes = splitScopes(outlined(name));
  return scopes.back().name;
}

struct BareRawFrame {
  Text function;
  Text file;
  int line = 0;
};

int collectBareFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  static_cast<std::pmr::vector<BareRawFrame>*>(data)->push_back(
      {Text(function ? function : ""), Text(file ? file : ""), line});
  return 0;
}

void collectBareSourceFrame(void* data, const dwarf::SourceFrame& frame) {
  static_cast<std::pmr::vector<BareRawFrame>*>(data)->push_back(
      {Text(frame.function), Text(frame.file), frame.line});
}

void collectBareSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                       std::uintptr_t) {
  if (symbol != nullptr) *static_cast<Text*>(data) = symbol;
}

// Takes the walker's lock within `waitMillis`, polling: the lock may be
// held by another thread's crash report, or by the faulting thread itself.
bool lockWithin(int waitMillis) {
  for (int waited = 0;; ++waited) {
    if (symbolLock().try_lock()) return true;
    if (waited >= waitMillis) return false;
    const timespec millisecond{0, 1'000'000};
    ::syscall(SYS_nanosleep, &millisecond, nullptr);
  }
}

// Puts `memory` in place of the default memory resource while it lives.
class DefaultResource {
 public:
  explicit DefaultResource(std::pmr::memory_resource& memory)
      : previous_(std::pmr::set_default_resource(&memory)) {}
  ~DefaultResource() { std::pmr::set_default_resource(previous_); }
  DefaultResource(const DefaultResource&) = delete;
  DefaultResource& operator=(const DefaultResource&) = delete;

 private:
  std::pmr::memory_resource* previous_;
};

}  // namespace

bool symbolizeWithoutHeap(const std::uintptr_t* lookups, std::size_t count,
                          std::pmr::memory_resource& memory, int waitMillis,
                          void (*each)(void* context, std::size_t index, const BareFrame& frame),
                          void* context) {
  if (!lockWithin(waitMillis)) return false;
  std::unique_lock lock(symbolLock(), std::adopt_lock);
  DefaultResource inPlaceOfHeap(memory);
  backtrace_state* state = byLibbacktrace() ? symbolState() : nullptr;
  if (byLibbacktrace() && state == nullptr) return false;
  for (std::size_t index = 0; index < count; ++index) {
    std::pmr::vector<BareRawFrame> raw;
    if (state != nullptr) {
      backtrace_pcinfo(state, lookups[index], &collectBareFrame, &ignoreError, &raw);
    } else {
      ModuleFramesAt(lookups[index], &collectBareSourceFrame, &raw);
    }
    if (raw.empty()) raw.emplace_back();
    // The function that holds the code, named by its symbol where the debug
    // information names it plainly or not at all (as appendFramesAt does).
    BareRawFrame& holder = raw.back();
    if (!holder.function.starts_with("_Z")) {
      Text symbol;
      if (state != nullptr) {
        backtrace_syminfo(state, lookups[index], &collectBareSymbol, &ignoreError, &symbol);
      } else {
        symbol = ModuleSymbolAt(lookups[index]);
      }
      if (!symbol.empty() && (holder.function.empty() ||
                              (symbol.starts_with("_Z") &&
                               outlinedBaseName(symbol) == outlinedBaseName(holder.function))))
        holder.function = std::move(symbol);
    }
    bool found = false;
    for (const BareRawFrame& frame : raw) {
      if (frame.function.empty()) continue;
      const Text qualified = qualifiedFromDemangled(outlined(frame.function), frame.function);
      each(context, index, BareFrame{qualified, frame.file, frame.line});
      found = true;
    }
    if (!found) each(context, index, BareFrame{});
  }
  return true;
}

}  // namespace cloudfunction
