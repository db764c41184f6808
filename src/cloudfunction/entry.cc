#include "cloudfunction/entry.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "cloudfunction/crash/crash_signals.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/function_service.h"
#include "cloudfunction/memory_return.h"
#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/crash_reply.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/rpc/server_socket.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction {
namespace {

// A native fault answers the call that the faulting thread runs on its
// connection with its report, and every other call in flight with a report
// that the process is ending. In the signal handler: the frames are copied
// into memory of their own, as views.
void answerFaultedCall(const NativeCrash& crash) {
  static rpc::CrashReplyFrame frames[64];
  std::size_t count = 0;
  for (; count < crash.FrameCount && count < std::size(frames); ++count)
    frames[count] = {crash.Frames[count].Label, crash.Frames[count].Path, crash.Frames[count].Line};
  rpc::CrashReplyScope::AnswerCallsInFlight({crash.Type, crash.Message, frames, count});
}

}  // namespace

void StartHandler(std::shared_ptr<const Handler> handler) {
  // The socket first: the host's connection can then be on its way while
  // the rest is set up, none of which it waits for until the first call.
  std::string port = environment::Get("_LAMBDA_SERVER_PORT").value_or("");
  auto [listener, err] = rpc::listenTCP("localhost:" + port);
  if (err) text::log::Fatal(err->Error());
  InstallCrashHandlers();
  // Every thread that reads requests or runs calls reports its faults, a
  // stack overflow included.
  rpc::CallPool::SetThreadStartHook(EnsureCrashStack);
  SetCrashAnswer(&answerFaultedCall);
  KeepMemoryWhileBusy();
  auto function = std::make_shared<const Function>(std::move(handler));
  if (rpc::DefaultServer().Register(function))
    text::log::Fatal("failed to register handler function");
  rpc::DefaultServer().Accept(listener);
  text::log::Fatal("accept should not have returned");
}

}  // namespace cloudfunction
