#include "cloudfunction/wire/message_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace cloudfunction::wire {
namespace {

std::atomic<std::size_t> keptTotal{0};

// Counts `bytes` in the process's total unless that would pass the limit.
bool chargeKept(std::size_t bytes) {
  std::size_t held = keptTotal.load(std::memory_order_relaxed);
  do {
    if (bytes > MessageBuffer::kKeptTotal - held) return false;
  } while (!keptTotal.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

MessageBuffer::~MessageBuffer() { uncharge(); }

void MessageBuffer::Begin(uint64_t length) {
  size_ = 0;
  length_ = length;
}

std::span<uint8_t> MessageBuffer::Room() {
  if (size_ == capacity_ && size_ < length_) {
    // Full: at most double what has arrived, and never past the length.
    const uint64_t want = std::max<uint64_t>(2 * uint64_t{capacity_}, kFirstCapacity);
    grow(static_cast<std::size_t>(std::min(want, length_)));
  }
  const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(capacity_, length_));
  return {storage_.get() + size_, end - size_};
}

void MessageBuffer::grow(std::size_t capacity) {
  // Default-initialised: the bytes are about to be read over.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), storage_.get(), size_);
  uncharge();  // the storage counted goes
  storage_ = std::move(bigger);
  capacity_ = capacity;
}

void MessageBuffer::Settle() {
  size_ = 0;
  length_ = 0;
  if (capacity_ == 0 || charged_ == capacity_) return;
  uncharge();
  if (capacity_ <= kKeepLimit && chargeKept(capacity_)) {
    charged_ = capacity_;
    return;
  }
  release();
}

void MessageBuffer::release() {
  storage_.reset();
  capacity_ = 0;
}

void MessageBuffer::uncharge() {
  if (charged_ == 0) return;
  keptTotal.fetch_sub(charged_, std::memory_order_relaxed);
  charged_ = 0;
}

std::size_t MessageBuffer::KeptTotal() { return keptTotal.load(std::memory_order_relaxed); }

}  // namespace cloudfunction::wire
