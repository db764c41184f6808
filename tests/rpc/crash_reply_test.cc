// The crash reply written in the fatal-signal handler is, byte for byte,
// what the stream's own encoder writes for the same reply.
#include "cloudfunction/rpc/crash_reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../wire/memory_stream.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"

namespace {

namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

// The reply as the connection would encode it.
messages::InvokeResponse asReply(const rpc::CrashReplyReport& crash) {
  messages::InvokeResponse reply;
  reply.Error = std::make_shared<messages::InvokeResponse_Error>();
  reply.Error->Type = std::string(crash.Type);
  reply.Error->Message = std::string(crash.Message);
  reply.Error->ShouldExit = true;
  // Frames is a bare pointer, so FrameCount alone bounds the loop. With a null pointer and a count
  // of 0 it is never followed.
  for (std::size_t i = 0; i < crash.FrameCount; ++i) {
    auto frame = std::make_shared<messages::InvokeResponse_Error_StackFrame>();
    frame->Label = std::string(crash.Frames[i].Label);
    frame->Path = std::string(crash.Frames[i].Path);
    frame->Line = crash.Frames[i].Line;
    reply.Error->StackTrace.push_back(frame);
  }
  return reply;
}

TEST(CrashReply, BytesAreThoseOfTheEncoderForTheSameReply) {
  const rpc::CrashReplyFrame frames[] = {
      {"writeThroughNull", "functions/faulty.cc", 134},
      {"pc 0x55d0c8a1f3c0 (exe+0x1a3c0)", "", 0},
      {"Function.Invoke", "cloudfunction/function.cc", 107},
  };
  const std::string longMessage(300, 'm');  // a length of more than one byte
  struct Case {
    std::string name;
    std::function<void(wire::WireEncoder&)> before;  // what the stream carried
    uint64_t seq;
    rpc::CrashReplyReport crash;
  };
  const auto nothing = [](wire::WireEncoder&) {};
  // Leaves a stream that has carried a Response header but no InvokeResponse yet.
  const auto pingAnswered = [](wire::WireEncoder& encoder) {
    ASSERT_EQ(encoder.Encode(rpc::Response{"Function.Ping", 1, ""}), nullptr);
    ASSERT_EQ(encoder.Encode(messages::PingResponse{}), nullptr);
  };
  // Here the stream has already carried an InvokeResponse, though one with a payload and no Error,
  // the reverse of the crash reply.
  const auto invokeAnswered = [](wire::WireEncoder& encoder) {
    ASSERT_EQ(encoder.Encode(rpc::Response{"Function.Invoke", 2, ""}), nullptr);
    messages::InvokeResponse reply;
    reply.Payload = {'"', 'h', 'i', '"'};
    ASSERT_EQ(encoder.Encode(reply), nullptr);
  };
  const rpc::CrashReplyReport segv{"SIGSEGV", "segmentation violation at address 0x0", frames, 3};
  // The sequence numbers run from 0 to 1 << 40, which needs 41 bits and so six bytes. The last
  // case passes a count of 1 with the three-frame array, so only the first frame may appear.
  const std::vector<Case> cases = {
      {"fresh stream", nothing, 7, segv},
      {"after a ping answer", pingAnswered, 7, segv},
      {"after an invoke answer", invokeAnswered, 7, segv},
      {"seq 0, no frames", nothing, 0, {"SIGABRT", "aborted", nullptr, 0}},
      {"large seq, long message",
       invokeAnswered,
       uint64_t{1} << 40,
       {"SIGBUS", longMessage, frames, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::WireRegistry registry;
    const rpc::CrashReplyEncoder crashEncoder(registry);
    wire::testing::MemorySink sink;
    wire::BufferedWriter writer(sink);
    wire::WireEncoder encoder(writer, registry);
    c.before(encoder);
    // What `before` wrote must leave the writer's buffer before the sink is cleared; otherwise
    // those bytes would come out with the reply and spoil the comparison.
    ASSERT_EQ(writer.Flush(), nullptr);
    sink.clear();

    std::vector<char> room(64 * 1024);
    // The crash reply has to be made first, while the encoder is still as `before` left it,
    // because the ordinary Encode calls below start from that same state. The bytes can only match
    // if this call does not disturb the encoder.
    const std::size_t size = crashEncoder.Encode(room, encoder, "Function.Invoke", c.seq, c.crash);
    ASSERT_GT(size, 0u);
    // Too little room: nothing.
    std::vector<char> small(size - 1);
    // One byte short is the tightest case: the result has to be 0, not a cut-off reply.
    EXPECT_EQ(crashEncoder.Encode(small, encoder, "Function.Invoke", c.seq, c.crash), 0u);

    // The header and the reply take two Encode calls here, while the crash encoder produces both
    // in one, so the flushed bytes of the pair are compared with its single result.
    ASSERT_EQ(encoder.Encode(rpc::Response{"Function.Invoke", c.seq, ""}), nullptr);
    ASSERT_EQ(encoder.Encode(asReply(c.crash)), nullptr);
    ASSERT_EQ(writer.Flush(), nullptr);
    EXPECT_EQ(std::string(room.data(), size), sink.bytes());
  }
}

}  // namespace
