// SendQueue: the writing side of one connection, shared by every thread
// that answers on it.
//
// A response is encoded under the queue's lock (memory only: the stream's
// encoder and the bytes bound for the socket), and then sent without the
// lock by whichever thread is free to send: the first thread to find no
// sender becomes it and sends everything queued until the queue is empty,
// taking the responses that others add meanwhile along in the same system
// calls; the others only add theirs and go. So no thread waits behind
// another's send (on loopback a send also runs the peer's receiving), and
// a burst of replies costs fewer writes than replies. Sends never block:
// what the socket does not take waits until Writable reports that it can
// take more. The first failure of the socket is kept: what is queued is
// dropped and nothing more is sent.
//
// Queued bytes are pieces: small replies are copied together into one
// buffer, a large message keeps the buffer it was encoded into, and one
// gathered write sends several pieces. A piece sent in part stays where it
// is, with how far it has gone: nothing is copied twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/mutex.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::rpc {

class SendQueue {
 public:
  // Does not own the socket; `maxBody` bounds a value message's body.
  SendQueue(int fd, uint64_t maxBody);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Encodes the header and then the body (a record of type `type`) and
  // sends them, or queues them behind what is queued. Returns an encoding
  // failure (the encoder's own refusal: a value too big, a list with an
  // absent element), with `failed` naming the part ("response" for the
  // header, "body") and what was encoded before it kept; after one the
  // caller closes the connection.
  template <record::Record Header>
  errors::Error Send(const Header& header, const wire::schema::Type& type, const void* body,
                     std::string_view& failed) {
    errors::Error err;
    bool sender = false;
    {
      MutexLock lock(mu_);
      err = encoder_.Encode(header);
      failed = "response";
      if (!err) {
        err = encoder_.EncodeAs(type, body);
        failed = "body";
      }
      static_cast<void>(writer_.Flush());
      sender = becomeSender();
    }
    if (sender) drain();
    return err;
  }

  // The socket can take more (the pool reported it writable).
  void Writable();
  // Shuts the socket down (both directions) once what is queued has been
  // sent, or at once when nothing is.
  void ShutDownAfterSending();

  // For the fatal-signal handler (crash_reply.h), allocating nothing:
  // within `wait`, takes the lock at a moment when no thread is sending,
  // passes what is queued to `sendQueued` (fd, bytes), and returns the
  // stream's encoder for the caller's last reply; nullptr when the moment
  // did not come. Never gives the lock back: nothing else is sent.
  const wire::WireEncoder* TakeOverForCrash(std::chrono::milliseconds wait,
                                            void (*sendQueued)(int, std::string_view))
      CLOUDFUNCTION_NO_THREAD_SAFETY_ANALYSIS;

  // Bytes queued and not yet sent, as last seen.
  std::size_t Unsent() const { return unsent_.load(std::memory_order_acquire); }
  // Nothing queued and no thread sending.
  bool Done() const;

 private:
  // Bytes bound for the socket: `bytes` from `from` on.
  struct Piece {
    std::string bytes;
    std::size_t from = 0;
    bool own = false;  // a large message's own buffer: nothing is added to it
  };

  // Queues what the encoder writes (it writes under the queue's lock).
  class QueueSink final : public wire::ByteSink {
   public:
    explicit QueueSink(SendQueue& queue) : queue_(queue) {}
    errors::Error Write(std::string_view bytes) override {
      queue_.queueCopy(bytes);
      return nullptr;
    }
    errors::Error WriteOwned(std::string&& bytes, std::size_t from) override {
      queue_.queueOwned(std::move(bytes), from);
      return nullptr;
    }

   private:
    SendQueue& queue_;
  };

  void queueCopy(std::string_view bytes) CLOUDFUNCTION_NO_THREAD_SAFETY_ANALYSIS;
  void queueOwned(std::string&& bytes, std::size_t from) CLOUDFUNCTION_NO_THREAD_SAFETY_ANALYSIS;
  bool becomeSender() CLOUDFUNCTION_REQUIRES(mu_);
  void drain() CLOUDFUNCTION_EXCLUDES(mu_);
  void noteUnsent() CLOUDFUNCTION_REQUIRES(mu_);
  // Nothing queued and nothing left of the batch.
  bool empty() const CLOUDFUNCTION_REQUIRES(mu_);
  void dropAll() CLOUDFUNCTION_REQUIRES(mu_);
  // Clears a batch that has gone, keeping one small buffer for reuse.
  void recycleBatch() CLOUDFUNCTION_REQUIRES(mu_);
  // Sends what the socket takes now of the batch from batchAt_ on; `sent`
  // is the count.
  errors::Error sendBatch(std::size_t& sent);

  const int fd_;
  mutable Mutex mu_;
  std::vector<Piece> queue_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::size_t queued_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // bytes in queue_
  std::string spare_ CLOUDFUNCTION_GUARDED_BY(mu_);       // a small piece's buffer, reused
  // The batch the sender took from the queue, sent from piece batchAt_ on.
  // Touched by the sending thread without the lock while sending_, and
  // under the lock otherwise.
  std::vector<Piece> batch_;
  std::size_t batchAt_ = 0;
  QueueSink sink_{*this};
  wire::BufferedWriter writer_ CLOUDFUNCTION_GUARDED_BY(mu_);
  wire::WireEncoder encoder_ CLOUDFUNCTION_GUARDED_BY(mu_);
  // A thread is sending a batch taken from the queue.
  bool sending_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // The socket took less than it was given: wait for Writable.
  bool full_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // The socket was reported writable while a batch was being sent.
  bool writableSince_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  bool shutDownWhenSent_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  bool shutDown_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  errors::Error err_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::size_t inBatch_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // bytes the batch still holds
  std::atomic<std::size_t> unsent_{0};
};

}  // namespace cloudfunction::rpc
