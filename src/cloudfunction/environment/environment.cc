#include "cloudfunction/environment/environment.h"

#include <cstdlib>
#include <mutex>

namespace cloudfunction::environment {

std::shared_mutex& lock() {
  static std::shared_mutex* mutex = new std::shared_mutex();
  return *mutex;
}

std::optional<std::string> Get(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string key(name);
  std::shared_lock guard(lock());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return false;
  std::string key(name);
  std::string text(value);
  std::unique_lock guard(lock());
  return ::setenv(key.c_str(), text.c_str(), 1) == 0;
}

}  // namespace cloudfunction::environment
