// Error values.
//
// An error is a shared pointer to an immutable object whose Error() gives
// its message; the null pointer means success. Operations return an Error
// beside their results and callers check it first. Plain errors made from a
// message alone are of the concrete type errorString.
//
// Error is a std::shared_ptr<const ErrorValue> in all but name: it converts
// from and to one implicitly, and tests, compares and dereferences as one.
// It is a class of its own only so that it can be [[nodiscard]]: a call
// whose Error result is dropped is a compile warning (an error with
// -Werror). A drop that is meant says so with static_cast<void>.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace cloudfunction::errors {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

class [[nodiscard]] Error : public std::shared_ptr<const ErrorValue> {
 public:
  using Pointer = std::shared_ptr<const ErrorValue>;
  // nullptr, std::make_shared<MyError>(...), a std::unique_ptr and the rest.
  using Pointer::Pointer;
  Error() noexcept = default;
  // A plain pointer of the same type: the inherited constructors leave this
  // conversion out, as they do every constructor from a base of Error.
  Error(Pointer p) noexcept : Pointer(std::move(p)) {}
};

// The plain error: a message and nothing else.
class errorString final : public ErrorValue {
 public:
  explicit errorString(std::string message) : message_(std::move(message)) {}
  std::string Error() const override { return message_; }

 private:
  std::string message_;
};

inline Error New(std::string message) {
  return std::make_shared<const errorString>(std::move(message));
}

}  // namespace cloudfunction::errors
