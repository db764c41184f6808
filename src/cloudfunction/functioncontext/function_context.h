// What a handler can learn about its invocation besides the event: the
// FunctionContext that Invoke builds from the request, with the calling
// client's context, attached to the invocation Context under a private key.
//
// Invoke fills the FunctionContext of an InvocationContext (which attaches
// it as NewContext would); handlers read it back with FromContext.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction::functioncontext {

// The calling application, as the client context describes it.
struct ClientApplication {
  std::string InstallationID;
  std::string AppTitle;
  std::string AppVersionCode;
  std::string AppPackageName;

  static constexpr auto Fields() {
    using T = ClientApplication;
    return record::fields(
        record::field("InstallationID", &T::InstallationID).Json("installation_id"),
        record::field("AppTitle", &T::AppTitle).Json("app_title"),
        record::field("AppVersionCode", &T::AppVersionCode).Json("app_version_code"),
        record::field("AppPackageName", &T::AppPackageName).Json("app_package_name"));
  }
};

// The context of the calling client, read from the request's JSON document.
// Env and Custom are absent unless the document gives them.
struct ClientContext {
  ClientApplication Client;  // JSON key "Client": none declared
  std::optional<std::map<std::string, std::string>> Env;
  std::optional<std::map<std::string, std::string>> Custom;

  static constexpr auto Fields() {
    using T = ClientContext;
    return record::fields(record::field("Client", &T::Client),
                          record::field("Env", &T::Env).Json("env"),
                          record::field("Custom", &T::Custom).Json("custom"));
  }
};

// The facts of one invocation. Made and filled by Invoke before the handler
// runs and not changed afterwards.
struct FunctionContext {
  std::string RequestID;
  std::string InvokedFunctionUnique;
  functioncontext::ClientContext ClientContext;
  std::string Namespace;
  std::string FunctionName;
  std::string FunctionVersion;
  int32_t MemoryLimitInMb = 0;
  int32_t TimeLimitInMs = 0;
  std::optional<std::map<std::string, std::string>> Environment;

  static constexpr auto Fields() {
    using T = FunctionContext;
    return record::fields(record::field("RequestID", &T::RequestID),
                          record::field("InvokedFunctionUnique", &T::InvokedFunctionUnique),
                          record::field("ClientContext", &T::ClientContext),
                          record::field("Namespace", &T::Namespace),
                          record::field("FunctionName", &T::FunctionName),
                          record::field("FunctionVersion", &T::FunctionVersion),
                          record::field("MemoryLimitInMb", &T::MemoryLimitInMb),
                          record::field("TimeLimitInMs", &T::TimeLimitInMs),
                          record::field("Environment", &T::Environment));
  }
};

// The contexts of one invocation as Invoke makes them: a deadline context
// over the root and a context over it that holds the invocation's
// FunctionContext (as NewContext attaches one), all three in one block.
// Ending the InvocationContext cancels the deadline context. The block
// goes once nothing holds its contexts any more (a handler may keep them):
// it is then kept by the thread that let go of it, with the storage of its
// texts, for a later invocation, so that an invocation's contexts cost no
// allocation.
class InvocationContext {
 public:
  explicit InvocationContext(Instant deadline);
  ~InvocationContext();
  InvocationContext(const InvocationContext&) = delete;
  InvocationContext& operator=(const InvocationContext&) = delete;

  // The facts, filled before Ptr() is handed on and not changed
  // afterwards. Each text and number is to be set: a reused block still
  // holds those of its last invocation. ClientContext and Environment are
  // fresh, and are filled only after FillingExtras.
  FunctionContext& Facts() { return *facts_; }
  // Marks ClientContext and Environment as filled, so that they are set
  // back before the block is used again.
  void FillingExtras();
  // The context that holds the facts.
  const ContextPtr& Ptr() const { return context_; }

 private:
  struct Block;
  InvocationContext(Instant deadline, const void* key);

  Block* block_;
  FunctionContext* facts_;
  ContextPtr context_;
};

// A context derived from `parent` that holds `lc` under the package's
// private key. Nothing is copied from `lc`.
ContextPtr NewContext(ContextPtr parent, std::shared_ptr<const FunctionContext> lc);

// The FunctionContext attached to `ctx` by NewContext, or null when none is.
std::shared_ptr<const FunctionContext> FromContext(const Context& ctx);

}  // namespace cloudfunction::functioncontext
