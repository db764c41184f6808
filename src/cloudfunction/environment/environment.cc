#include "cloudfunction/environment/environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace cloudfunction::environment {
namespace {

// What replaced values may hold before the oldest is freed, each counted
// with its bookkeeping.
constexpr std::size_t kRetainedBytes = std::size_t{1} << 20;
constexpr std::size_t kRetiredOverhead = 32;

// The process environment as this file keeps it: `environ` points at an
// array owned here, and an index finds each name's place in it, so that a
// write costs the same however many variables there are. Values written
// here are owned here; a replaced one is retired (kept for a while) rather
// than freed at once, for a std::getenv pointer still in use. Changes made
// past this file (setenv, putenv, unsetenv by other code) are noticed at
// the next write, which then reads the environment afresh.
class Environment {
 public:
  bool Set(std::string_view name, std::string_view value) {
    if (!inStep()) adopt();
    auto it = vars_.find(std::string(name));
    if (it != vars_.end() && !holds(it->second.position, name)) {
      adopt();
      it = vars_.find(std::string(name));
    }
    if (it != vars_.end() &&
        std::string_view(array_[it->second.position] + name.size() + 1) == value)
      return true;  // no change: nothing to retire
    std::unique_ptr<char[]> entry = makeEntry(name, value);
    if (it != vars_.end()) {
      array_[it->second.position] = entry.get();
      retire(std::move(it->second.owned));
      it->second.owned = std::move(entry);
      return true;
    }
    if (size_ + 1 >= capacity_) grow(2 * capacity_);
    array_[size_] = entry.get();
    vars_.emplace(std::string(name), Variable{size_, std::move(entry)});
    array_[++size_] = nullptr;
    return true;
  }

  // The value, read through the index while nothing else has changed the
  // environment; otherwise as std::getenv finds it.
  const char* Find(const std::string& name) const {
    if (inStep()) {
      auto it = vars_.find(name);
      if (it == vars_.end()) return nullptr;
      if (holds(it->second.position, name)) return array_[it->second.position] + name.size() + 1;
    }
    return std::getenv(name.c_str());
  }

  std::size_t RetainedBytes() const { return retainedBytes_; }

 private:
  struct Variable {
    std::size_t position;
    std::unique_ptr<char[]> owned;  // null when the entry is not ours
  };

  static std::unique_ptr<char[]> makeEntry(std::string_view name, std::string_view value) {
    auto entry = std::make_unique_for_overwrite<char[]>(name.size() + value.size() + 2);
    std::memcpy(entry.get(), name.data(), name.size());
    entry[name.size()] = '=';
    std::memcpy(entry.get() + name.size() + 1, value.data(), value.size());
    entry[name.size() + value.size() + 1] = '\0';
    return entry;
  }

  // Whether `environ` is still the array kept here, as it was left.
  bool inStep() const {
    return array_ != nullptr && environ == array_ && array_[size_] == nullptr &&
           (size_ == 0 || array_[size_ - 1] != nullptr);
  }
  bool holds(std::size_t position, std::string_view name) const {
    const char* entry = array_[position];
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
  }

  // Takes `environ` as it is now into an array of this file's own. Values
  // of ours that it no longer holds are retired.
  void adopt() {
    std::size_t n = 0;
    if (environ != nullptr)
      while (environ[n] != nullptr) ++n;
    std::vector<char*> entries(environ, environ + n);
    std::unordered_map<std::string, Variable> vars;
    for (std::size_t i = 0; i < n; ++i) {
      const char* equals = std::strchr(entries[i], '=');
      if (equals == nullptr) continue;
      std::string name(entries[i], static_cast<std::size_t>(equals - entries[i]));
      auto old = vars_.find(name);
      std::unique_ptr<char[]> owned;
      if (old != vars_.end() && old->second.owned.get() == entries[i])
        owned = std::move(old->second.owned);
      vars.emplace(std::move(name), Variable{i, std::move(owned)});  // the first one counts
    }
    for (auto& [name, var] : vars_) retire(std::move(var.owned));
    vars_ = std::move(vars);
    size_ = 0;
    if (n + 2 > capacity_) grow(std::max<std::size_t>(16, 2 * (n + 1)));
    std::copy(entries.begin(), entries.end(), array_);
    size_ = n;
    array_[size_] = nullptr;
    environ = array_;
  }

  // A larger array. The one given up is kept, since a reader past the lock
  // may be walking it; as each is at most half the next, together those
  // kept are smaller than the current one.
  void grow(std::size_t capacity) {
    auto bigger = std::make_unique<char*[]>(capacity);
    if (array_ != nullptr) std::copy(array_, array_ + size_ + 1, bigger.get());
    if (current_) given_up_.push_back(std::move(current_));
    current_ = std::move(bigger);
    array_ = current_.get();
    capacity_ = capacity;
    environ = array_;
  }

  void retire(std::unique_ptr<char[]> value) {
    if (!value) return;
    retainedBytes_ += std::strlen(value.get()) + 1 + kRetiredOverhead;
    retired_.push_back(std::move(value));
    while (retainedBytes_ > kRetainedBytes) {
      retainedBytes_ -= std::strlen(retired_.front().get()) + 1 + kRetiredOverhead;
      retired_.pop_front();
    }
  }

  std::unique_ptr<char*[]> current_;
  std::vector<std::unique_ptr<char*[]>> given_up_;
  char** array_ = nullptr;  // current_, ended by a null after size_ entries
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::unordered_map<std::string, Variable> vars_;
  std::deque<std::unique_ptr<char[]>> retired_;  // oldest first
  std::size_t retainedBytes_ = 0;
};

Environment& environment() {
  static auto* env = new Environment();
  return *env;
}

}  // namespace

std::shared_mutex& lock() {
  static std::shared_mutex* mutex = new std::shared_mutex();
  return *mutex;
}

std::optional<std::string> Get(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string key(name);
  std::shared_lock guard(lock());
  const char* value = environment().Find(key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return false;
  std::unique_lock guard(lock());
  return environment().Set(name, value);
}

std::size_t RetainedBytes() {
  std::shared_lock guard(lock());
  return environment().RetainedBytes();
}

}  // namespace cloudfunction::environment
