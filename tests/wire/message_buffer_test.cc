// The buffer large messages are gathered in: it grows only as bytes are
// added, is kept between messages up to its limits and given back above
// them.
#include "cloudfunction/wire/message_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "allocation_probe.h"

namespace cloudfunction::wire {
namespace {

using testing::LargestAllocation;
using testing::ResetLargestAllocation;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Fills a message of `length` bytes, `step` bytes at a time, each byte its
// offset's low bits; returns the largest room offered.
std::size_t Fill(MessageBuffer& buffer, uint64_t length, std::size_t step = 64 << 10) {
  buffer.Begin(length);
  std::size_t largest = 0;
  while (!buffer.Whole()) {
    const std::size_t had = buffer.capacity();
    std::span<uint8_t> room = buffer.Room();
    EXPECT_FALSE(room.empty());
    if (buffer.capacity() != had) {
      // Grown only when full, to at most twice what it holds.
      EXPECT_EQ(buffer.size(), had);
      EXPECT_LE(buffer.capacity(), std::max(2 * had, MessageBuffer::kFirstCapacity));
    }
    EXPECT_LE(buffer.size() + room.size(), length);
    largest = std::max(largest, room.size());
    const std::size_t n = std::min(room.size(), step);
    for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<uint8_t>(buffer.size() + i);
    buffer.Added(n);
  }
  return largest;
}

bool HoldsItsOffsets(const MessageBuffer& buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (buffer.data()[i] != static_cast<uint8_t>(i)) return false;
  return true;
}

TEST(MessageBuffer, GrowsAsBytesArrive) {
  MessageBuffer buffer;
  ResetLargestAllocation();
  // A length announced that will never arrive reserves nothing.
  buffer.Begin(uint64_t{1} << 32);
  EXPECT_EQ(LargestAllocation(), 0u);
  EXPECT_EQ(buffer.Room().size(), MessageBuffer::kFirstCapacity);
  buffer.Settle();

  Fill(buffer, 3 * kMiB + 5, 1000);
  EXPECT_EQ(buffer.size(), 3 * kMiB + 5);
  EXPECT_TRUE(HoldsItsOffsets(buffer)) << "bytes kept across growth";
  EXPECT_EQ(buffer.capacity(), 3 * kMiB + 5) << "never past the length";
  // A small message takes no more than itself.
  MessageBuffer small;
  Fill(small, 5000);
  EXPECT_EQ(small.capacity(), 5000u);
}

TEST(MessageBuffer, KeptBelowItsLimitGivenBackAbove) {
  const std::size_t before = MessageBuffer::KeptTotal();
  {
    MessageBuffer buffer;
    Fill(buffer, 6 * kMiB);
    const uint8_t* storage = buffer.data();
    buffer.Settle();
    EXPECT_EQ(buffer.capacity(), 6 * kMiB);
    EXPECT_EQ(MessageBuffer::KeptTotal(), before + 6 * kMiB);
    // The next message reuses it: no allocation, the whole room at once.
    ResetLargestAllocation();
    EXPECT_EQ(Fill(buffer, 4 * kMiB, 4 * kMiB), 4 * kMiB);
    EXPECT_EQ(LargestAllocation(), 0u);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_TRUE(HoldsItsOffsets(buffer));
    buffer.Settle();
    EXPECT_EQ(MessageBuffer::KeptTotal(), before + 6 * kMiB) << "counted once";

    // Grown past the limit: given back, and no longer counted.
    Fill(buffer, MessageBuffer::kKeepLimit + 1);
    buffer.Settle();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(MessageBuffer::KeptTotal(), before);

    Fill(buffer, kMiB);
    buffer.Settle();
    EXPECT_EQ(MessageBuffer::KeptTotal(), before + kMiB);
  }
  EXPECT_EQ(MessageBuffer::KeptTotal(), before) << "a buffer gone is no longer counted";
}

TEST(MessageBuffer, TheProcessKeepsALimitedTotal) {
  const std::size_t before = MessageBuffer::KeptTotal();
  ASSERT_LE(before, MessageBuffer::kKeptTotal / 2) << "buffers left kept by an earlier test";
  const std::size_t each = MessageBuffer::kKeepLimit;
  std::vector<std::unique_ptr<MessageBuffer>> buffers;
  std::size_t kept = 0;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<MessageBuffer>());
    Fill(*buffers.back(), each);
    buffers.back()->Settle();
    if (buffers.back()->capacity() != 0) ++kept;
    EXPECT_LE(MessageBuffer::KeptTotal(), MessageBuffer::kKeptTotal);
  }
  EXPECT_EQ(kept, (MessageBuffer::kKeptTotal - before) / each);
  // One going makes room for another.
  buffers.front().reset();
  Fill(*buffers.back(), each);
  buffers.back()->Settle();
  EXPECT_EQ(buffers.back()->capacity(), each);
  buffers.clear();
  EXPECT_EQ(MessageBuffer::KeptTotal(), before);
}

}  // namespace
}  // namespace cloudfunction::wire
