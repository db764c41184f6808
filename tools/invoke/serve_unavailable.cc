// invoke --serve in a build without cpp-httplib: the HTTP front is left
// out, and asking for it says what to install rather than failing to build.
#include "cloudfunction/text/format.h"
#include "serve.h"

namespace cloudfunction::invoke {

int serve(const Options& /*o*/) {
  text::WriteAll(2,
                 "invoke: this invoke was built without cpp-httplib, so --serve is not "
                 "available: install it (apt-get install libcpp-httplib-dev pkg-config) and build "
                 "invoke again\n");
  return kExitUsage;
}

}  // namespace cloudfunction::invoke
