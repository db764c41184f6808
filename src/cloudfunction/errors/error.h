// Error values.
//
// An error is a shared pointer to an immutable object whose Error() gives
// its message; the null pointer means success. Operations return an Error
// beside their results and callers check it first. Plain errors made from a
// message alone are of the concrete type errorString.
#pragma once

#include <memory>
#include <string>

namespace cloudfunction::errors {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

using Error = std::shared_ptr<const ErrorValue>;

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
