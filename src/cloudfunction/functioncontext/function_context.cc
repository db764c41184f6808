#include "cloudfunction/functioncontext/function_context.h"

#include <utility>

namespace cloudfunction::functioncontext {
namespace {

// The key type and its one value. Only this file can name them, so nothing
// else can read, replace or collide with the attached FunctionContext.
struct key {};
const key contextKeyValue{};
const void* const contextKey = &contextKeyValue;

}  // namespace

InvocationContext::InvocationContext(Instant deadline) : InvocationContext(deadline, contextKey) {}

ContextPtr NewContext(ContextPtr parent, std::shared_ptr<const FunctionContext> lc) {
  return WithValue(std::move(parent), contextKey, std::move(lc));
}

std::shared_ptr<const FunctionContext> FromContext(const Context& ctx) {
  // Only NewContext and InvocationContext store under contextKey, and
  // always a FunctionContext.
  return std::static_pointer_cast<const FunctionContext>(ctx.Value(contextKey));
}

}  // namespace cloudfunction::functioncontext
