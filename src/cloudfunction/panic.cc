// Interim crash description: messages only, no stack trace yet.
#include "cloudfunction/panic.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "errors/error.h"

namespace cloudfunction {

// Call this only while an exception is being handled: the bare throw raises it again to pick a
// handler by type, and with none current it calls std::terminate.
panicInfo getPanicInfo() {
  try {
    throw;
  } catch (const errors::Error& e) {
    return {e ? e->Error() : "<nil>", {}};
  } catch (const std::exception& e) {
    return {e.what(), {}};
  } catch (const std::string& s) {
    return {s, {}};
  } catch (const char* s) {
    return {s ? s : "<nil>", {}};
  } catch (...) {
    return {"", {}};
  }
}

// True for a thrown nullptr but false for a null const char*, though getPanicInfo gives "<nil>"
// for both.
bool panicValueIsNull() {
  try {
    throw;
  } catch (std::nullptr_t) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace cloudfunction
