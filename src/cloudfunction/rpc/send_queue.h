// SendQueue: the writing side of one connection, shared by every thread
// that answers on it.
//
// A response is encoded under the queue's lock (memory only: the stream's
// encoder writes its messages straight into the bytes bound for the
// socket), and then sent without the lock by whichever thread is free to
// send: the first thread to find no sender becomes it and sends everything
// queued until the queue is empty, taking the responses that others add
// meanwhile along in the same system calls; the others only add theirs and
// go. So a call whose reply has nothing queued before it sends it itself,
// in one system call, and no thread waits behind another's send. Sends
// never block: what the socket does not take waits until Writable reports
// that it can take more. The first failure of the socket is kept: what is
// queued is dropped and nothing more is sent.
//
// Queued bytes are pieces: small replies are written together into one
// buffer (reused from reply to reply), a large message keeps the buffer it
// was encoded into, and one gathered write sends several pieces. A piece
// sent in part stays where it is, with how far it has gone.
//
// A thread that answers a run of requests already read can hold its
// replies (Hold) and send them together in one write (Release): one system
// call and one segment for the run instead of one for each. Replies of
// other threads go as before, taking the held ones along; a hold ends by
// itself at kMostHeldReplies or kHeldFrom bytes.
//
// Bytes held for a peer that does not read count against a budget of the
// whole process (ProcessHeld) as well as the connection's own: a
// connection stops reading while either is spent (connection.h).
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
  // Queued bytes beyond this count towards the process's budget.
  static constexpr std::size_t kHeldFrom = std::size_t{64} << 10;
  // Replies that one hold keeps back at most.
  static constexpr int kMostHeldReplies = 16;

  // Does not own the socket; `maxBody` bounds a value message's body.
  SendQueue(int fd, uint64_t maxBody);
  ~SendQueue();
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
                     std::string_view& failed) CLOUDFUNCTION_EXCLUDES(mu_) {
    errors::Error err;
    bool sender = false;
    {
      MutexLock lock(mu_);
      if (crashed_) return nullptr;  // the crash answer is the last reply
      bool headerFailed = false;
      err = encoder_.EncodeWithBody(header, type, body, headerFailed);
      failed = headerFailed ? "response" : "body";
      sender = !holdThisReply() && becomeSender();
    }
    if (sender) drain();
    return err;
  }

  // The calling thread's replies on this queue are queued and not sent
  // until it calls Release (or the hold fills up).
  void Hold() { holdingQueue = this; }
  // Ends the calling thread's hold, if it has one, and sends what it held.
  void Release() CLOUDFUNCTION_EXCLUDES(mu_) {
    if (holdingQueue != this) return;
    holdingQueue = nullptr;
    SendQueued();
  }
  // Sends what is queued now, held replies of any thread included (the
  // reading has moved away from the thread that held them).
  void SendQueued() CLOUDFUNCTION_EXCLUDES(mu_);

  // The socket can take more (it was reported writable).
  void Writable() CLOUDFUNCTION_EXCLUDES(mu_);
  // Shuts the socket down (both directions) once what is queued has been
  // sent, or at once when nothing is.
  void ShutDownAfterSending() CLOUDFUNCTION_EXCLUDES(mu_);

  // For the fatal-signal handler (crash_reply.h), allocating nothing:
  // within `wait`, takes the lock at a moment when no thread is sending,
  // passes what is queued to `sendQueued` (fd, bytes), and returns the
  // stream's encoder for the caller's last reply; nullptr when the moment
  // did not come. From then on nothing else is sent or encoded, so the
  // encoder stays as it was returned.
  const wire::WireEncoder* TakeOverForCrash(std::chrono::milliseconds wait,
                                            void (*sendQueued)(int, std::string_view))
      CLOUDFUNCTION_EXCLUDES(mu_);

  // Bytes queued and not yet sent, as last seen.
  std::size_t Unsent() const { return unsent_.load(std::memory_order_acquire); }
  // The socket took less than it was given and has not been reported
  // writable since: the connection watches it for that.
  bool Blocked() const { return blocked_.load(std::memory_order_acquire); }
  // Nothing queued and no thread sending.
  bool Done() const CLOUDFUNCTION_EXCLUDES(mu_);

  // Bytes held by every queue of the process beyond kHeldFrom each.
  static std::size_t ProcessHeld();

 private:
  // Memory mapped for one piece of a backlog, given back to the system
  // as soon as the piece has gone (the allocator would keep it).
  class MappedBytes {
   public:
    MappedBytes() = default;
    // Throws std::bad_alloc when the system has no memory for it.
    explicit MappedBytes(std::size_t capacity);
    MappedBytes(MappedBytes&& other) noexcept;
    MappedBytes& operator=(MappedBytes&& other) noexcept;
    ~MappedBytes();

    explicit operator bool() const { return data_ != nullptr; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool full() const { return size_ == capacity_; }
    // Appends what fits of `bytes`; returns the count.
    std::size_t Append(std::string_view bytes);

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  // Bytes bound for the socket, from `from` on: in `bytes`, or in
  // `mapped` for a piece of a backlog.
  struct Piece {
    std::string bytes;
    MappedBytes mapped;
    std::size_t from = 0;
    bool own = false;  // a large message's own buffer: nothing is added to it

    const char* data() const { return mapped ? mapped.data() : bytes.data(); }
    std::size_t size() const { return mapped ? mapped.size() : bytes.size(); }
    std::string_view unsent() const { return {data() + from, size() - from}; }
  };

  // What the encoder has written and no sender has taken yet. The encoder
  // writes into it through its BufferedWriter, which holds no bytes of its
  // own: a small message is encoded in place at the end of the first piece
  // (AppendRoom), any other is written here once.
  class Pending final : public wire::ByteSink {
   public:
    errors::Error Write(std::string_view bytes) override;
    errors::Error WriteOwned(std::string&& bytes, std::size_t from) override;
    // The small piece at the end of the queue, when there is one to add to.
    std::string* AppendRoom(std::size_t n) override;

    std::vector<Piece> pieces;
    std::size_t bytes = 0;  // in pieces
    std::string spare;      // a small piece's buffer, reused
  };

  // Whether the reply just queued waits for the calling thread's Release.
  bool holdThisReply() CLOUDFUNCTION_REQUIRES(mu_);
  // Makes the calling thread the sender, with a batch taken, when no
  // thread is sending and there is something the socket can take.
  bool becomeSender() CLOUDFUNCTION_REQUIRES(mu_);
  // Before each send: the rest of the batch the socket took in part, or
  // else everything queued.
  void takeBatch() CLOUDFUNCTION_REQUIRES(mu_);
  // The sender's loop: sends the batch taken, and takes the next one,
  // until nothing is left or the socket is full.
  void drain() CLOUDFUNCTION_EXCLUDES(mu_);
  void noteUnsent() CLOUDFUNCTION_REQUIRES(mu_);
  // Nothing queued and nothing left of the batch.
  bool empty() const CLOUDFUNCTION_REQUIRES(mu_);
  void dropAll() CLOUDFUNCTION_REQUIRES(mu_);
  // Clears a batch that has gone, keeping one small buffer for reuse.
  void recycleBatch() CLOUDFUNCTION_REQUIRES(mu_);
  // Sends what the socket takes now of the batch from batchAt_ on; `sent`
  // is the count. Only the sender calls it, without the lock.
  errors::Error sendBatch(std::size_t& sent);

  const int fd_;
  mutable Mutex mu_;
  Pending pending_ CLOUDFUNCTION_GUARDED_BY(mu_);
  // The batch the sender took from the queue, sent from piece batchAt_ on.
  // Touched by the sending thread without the lock while sending_, and
  // under the lock otherwise.
  std::vector<Piece> batch_;
  std::size_t batchAt_ = 0;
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
  // The fatal-signal handler has taken the queue over.
  bool crashed_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  errors::Error err_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::size_t inBatch_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // bytes the batch still holds
  // What this queue counts in the process's held bytes.
  std::size_t held_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  // Replies held since the last batch was taken.
  int heldReplies_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> blocked_{false};

  // The queue whose replies the calling thread holds, if any.
  static inline thread_local const SendQueue* holdingQueue = nullptr;
};

}  // namespace cloudfunction::rpc
