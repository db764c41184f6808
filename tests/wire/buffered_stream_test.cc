// The buffered directions: the writer passes data on when its buffer fills
// and keeps the first failure; socket writes to a peer that has gone fail
// without a signal.
#include "cloudfunction/wire/buffered_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "memory_stream.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;

namespace cloudfunction::wire {
namespace {

using testing::MemorySource;

// Keeps each Write as its own entry, so tests can count the writes as well as join their bytes.
// failAfter is how many writes succeed: 0 fails the first, and -1 fails none. A failing write is
// recorded too.
struct RecordingSink : ByteSink {
  errors::Error Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (failAfter >= 0 && static_cast<int>(writes.size()) > failAfter) return failure;
    return nullptr;
  }
  std::vector<std::string> writes;
  int failAfter = -1;
  errors::Error failure = errors::New("broken pipe");
};

TEST(BufferedWriter, PassesDataOnWhenFull) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(writer.Write(std::string(1000, 'a' + i)), nullptr);
  // The 5000 bytes fill the buffer once: the sink gets exactly kBufferSize, even where that splits
  // one of the 1000-byte writes, and the rest waits for Flush.
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), kBufferSize);
  EXPECT_EQ(writer.buffered(), 5000 - kBufferSize);
  ASSERT_EQ(writer.Flush(), nullptr);
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[0] + sink.writes[1], std::string(1000, 'a') + std::string(1000, 'b') +
                                                 std::string(1000, 'c') + std::string(1000, 'd') +
                                                 std::string(1000, 'e'));
  // More than a buffer's worth with nothing buffered goes straight through.
  ASSERT_EQ(writer.Write(std::string(10000, 'z')), nullptr);
  // The third write is there before Flush, which then has nothing to add.
  EXPECT_EQ(sink.writes.size(), 3u);
  EXPECT_EQ(writer.Flush(), nullptr);
  EXPECT_EQ(sink.writes.size(), 3u);
}

TEST(BufferedWriter, KeepsTheFirstFailure) {
  RecordingSink sink;
  sink.failAfter = 0;
  BufferedWriter writer(sink);
  // Three bytes only sit in the buffer, so the sink's failure first shows at Flush.
  ASSERT_EQ(writer.Write("abc"), nullptr);
  EXPECT_EQ(writer.Flush(), sink.failure);
  EXPECT_EQ(writer.Write("more"), sink.failure);
  EXPECT_EQ(writer.Flush(), sink.failure);
  EXPECT_EQ(writer.Err(), sink.failure);
  // A single entry shows that the later Write and Flush returned the kept error without calling
  // the sink again.
  EXPECT_EQ(sink.writes.size(), 1u);
}

TEST(SocketSink, PeerGoneFailsWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  SocketSink sink(fds[0]);
  BufferedWriter writer(sink);
  // Buffering succeeds even though the peer is closed; the socket is first touched by Flush. A
  // SIGPIPE there would by default end the whole test process.
  ASSERT_EQ(writer.Write("hello"), nullptr);
  errors::Error err = writer.Flush();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "broken pipe");
  EXPECT_EQ(writer.Write("again"), err);
  ::close(fds[0]);
}

TEST(BufferedReader, FillAndReadSome) {
  // At 100 bytes per read, Fill(250) has to read at least three times.
  MemorySource source(std::string(10000, 'r'), 100);
  BufferedReader reader(source);
  ASSERT_EQ(reader.Fill(250), nullptr);
  EXPECT_GE(reader.buffered(), 250u);
  reader.Consume(reader.buffered());
  std::string all(9000, '\0');
  std::size_t got = 0, n = 0;
  // A call may bring fewer bytes than asked for, so the loop goes on until `all` is full. The
  // check for n == 0 stops it at the end of the stream.
  do {
    ASSERT_EQ(reader.ReadSome({reinterpret_cast<uint8_t*>(all.data()) + got, all.size() - got}, n),
              nullptr);
    got += n;
  } while (n != 0 && got < all.size());
  EXPECT_LE(got, 10000u);
  // Once 250 or more bytes are consumed and 9000 read, at most 750 are left, less than is asked
  // for here. Fill still returns no error: a short stream shows only in buffered().
  ASSERT_EQ(reader.Fill(kBufferSize), nullptr);
  reader.Consume(reader.buffered());
  ASSERT_EQ(reader.Fill(1), nullptr);
  EXPECT_EQ(reader.buffered(), 0u);  // the end of the stream
}

}  // namespace
}  // namespace cloudfunction::wire
