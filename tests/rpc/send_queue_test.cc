// The send queue over a socket pair: replies of many threads arrive whole
// and each thread's in order, through a socket that takes them in part;
// held replies wait for their release or a full hold; a backlog counts in
// the process's held bytes until it has gone, and the socket shuts down
// once everything has gone.
#include "cloudfunction/rpc/send_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../wire/memory_stream.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/wire_decoder.h"

namespace {

namespace errors = cloudfunction::errors;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Small, so that large replies fill the socket.
    const int size = 16 << 10;
    EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

messages::InvokeResponse replyOf(std::size_t size, char fill) {
  messages::InvokeResponse reply;
  reply.Payload.assign(size, static_cast<uint8_t>(fill));
  return reply;
}

void send(rpc::SendQueue& queue, uint64_t seq, const messages::InvokeResponse& reply) {
  std::string_view failed;
  ASSERT_EQ(queue.Send(rpc::Response{"Function.Invoke", seq, ""},
                       wire::schema::Of<messages::InvokeResponse>(), &reply, failed),
            nullptr);
}

// What the peer has now, without waiting.
std::string readNow(int fd) {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) out.append(chunk, n);
  return out;
}

// Reads until the end of the stream, reporting the queue writable whenever
// the socket it was blocked on has room, as the connection's poller does.
std::string readToEnd(int fd, rpc::SendQueue& queue, int queueFd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    if (queue.Blocked()) {
      pollfd room{queueFd, POLLOUT, 0};
      if (::poll(&room, 1, 0) == 1) queue.Writable();
    }
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 10) != 1) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;
    out.append(chunk, n);
  }
}

// The (Seq, reply) pairs of a stream of replies.
std::vector<std::pair<uint64_t, messages::InvokeResponse>> decode(const std::string& stream) {
  wire::testing::MemorySource source(stream);
  wire::BufferedReader reader(source);
  wire::WireDecoder decoder(reader);
  std::vector<std::pair<uint64_t, messages::InvokeResponse>> out;
  for (;;) {
    rpc::Response header;
    if (errors::Error err = decoder.Decode(header)) {
      EXPECT_EQ(err, wire::ErrEOF());
      return out;
    }
    messages::InvokeResponse reply;
    EXPECT_EQ(decoder.Decode(reply), nullptr);
    out.emplace_back(header.Seq, std::move(reply));
  }
}

TEST(SendQueue, RepliesOfManyThreadsArriveWholeAndEachThreadsInOrder) {
  SocketPair pair;
  rpc::SendQueue queue(pair.fds[0], wire::kMaxMessageBody);
  constexpr int kThreads = 6;
  constexpr int kReplies = 150;
  // Sizes from a few bytes to many times what the socket holds.
  auto sizeOf = [](int i) -> std::size_t {
    return i % 7 == 0 ? 100000 + i : i % 3 == 0 ? 3000 : i;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReplies; ++i)
        send(queue, t * 1000 + i, replyOf(sizeOf(i), static_cast<char>('a' + t)));
    });
  }
  std::thread closer([&] {
    for (auto& thread : threads) thread.join();
    queue.ShutDownAfterSending();
  });
  const std::string stream = readToEnd(pair.fds[1], queue, pair.fds[0]);
  closer.join();
  EXPECT_TRUE(queue.Done());

  std::vector<int> next(kThreads, 0);
  const auto replies = decode(stream);
  ASSERT_EQ(replies.size(), std::size_t{kThreads * kReplies});
  for (const auto& [seq, reply] : replies) {
    const int t = static_cast<int>(seq / 1000);
    const int i = static_cast<int>(seq % 1000);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(reply.Payload, replyOf(sizeOf(i), static_cast<char>('a' + t)).Payload) << seq;
  }
}

TEST(SendQueue, HeldRepliesWaitForTheReleaseOrAFullHold) {
  SocketPair pair;
  rpc::SendQueue queue(pair.fds[0], wire::kMaxMessageBody);
  send(queue, 1, replyOf(5, 'x'));
  std::string stream = readNow(pair.fds[1]);
  EXPECT_NE(stream, "");

  queue.Hold();
  for (uint64_t seq = 2; seq < 5; ++seq) send(queue, seq, replyOf(5, 'x'));
  EXPECT_EQ(readNow(pair.fds[1]), "");
  EXPECT_GT(queue.Unsent(), 0u);
  queue.Release();
  EXPECT_EQ(queue.Unsent(), 0u);
  stream += readNow(pair.fds[1]);

  // The last reply a hold can keep takes the others along.
  queue.Hold();
  for (int i = 0; i < rpc::SendQueue::kMostHeldReplies; ++i) {
    EXPECT_EQ(readNow(pair.fds[1]), "") << i;
    send(queue, 5 + i, replyOf(5, 'x'));
  }
  stream += readNow(pair.fds[1]);
  queue.Release();  // nothing is held any more
  const auto replies = decode(stream);
  ASSERT_EQ(replies.size(), 4u + rpc::SendQueue::kMostHeldReplies);
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].first, 1 + i);
}

TEST(SendQueue, ABacklogCountsInTheProcessUntilItHasGoneAndTheSocketShutsDownAfterIt) {
  SocketPair pair;
  const std::size_t before = rpc::SendQueue::ProcessHeld();
  std::string stream;
  {
    rpc::SendQueue queue(pair.fds[0], wire::kMaxMessageBody);
    for (int i = 0; i < 8; ++i) send(queue, i, replyOf(40000, 'b'));
    ASSERT_TRUE(queue.Blocked());  // the peer has not read
    EXPECT_EQ(rpc::SendQueue::ProcessHeld() - before, queue.Unsent() - rpc::SendQueue::kHeldFrom);
    queue.ShutDownAfterSending();
    EXPECT_FALSE(queue.Done());
    stream = readToEnd(pair.fds[1], queue, pair.fds[0]);
    EXPECT_TRUE(queue.Done());
    EXPECT_EQ(queue.Unsent(), 0u);
    EXPECT_EQ(rpc::SendQueue::ProcessHeld(), before);
  }
  const auto replies = decode(stream);
  ASSERT_EQ(replies.size(), 8u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].first, i);
    EXPECT_EQ(replies[i].second.Payload.size(), 40000u);
  }
}

}  // namespace
