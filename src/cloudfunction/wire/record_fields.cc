/*
 * Builds the failures of reading record values; the bool forms store one in `err` and return
 * false, so a walk fails in one statement.
 */
#include "cloudfunction/wire/record_fields.h"

#include <string>

namespace cloudfunction::wire::internal {

errors::Error OutOfRange(std::string_view name) {
  // Made with errors::New, so it lacks the "wire: " that Fail puts first.
  return errors::New("value for \"" + std::string(name) + "\" out of range");
}

errors::Error TooShort(uint64_t count) {
  return Fail("decoding array or slice: length exceeds input size (" + std::to_string(count) +
              " elements)");
}

bool FailOutOfRange(errors::Error& err, std::string_view name) {
  err = OutOfRange(name);
  return false;
}

bool FailTooShort(errors::Error& err, uint64_t count) {
  err = TooShort(count);
  return false;
}

bool FailWith(errors::Error& err, std::string_view text) {
  err = Fail(text);
  return false;
}

}  // namespace cloudfunction::wire::internal
