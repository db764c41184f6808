#include "rpc/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include "rpc/server.h"
#include "text/log.h"

namespace rpc {

RpcConnection::RpcConnection(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody)
    : server_(server),
      pool_(pool),
      fd_(fd),
      source_(fd),
      reader_(source_),
      decoder_(reader_),
      sink_(fd),
      writer_(sink_),
      encoder_(writer_, WireRegistry::Process(), maxBody) {}

RpcConnection::~RpcConnection() = default;

void RpcConnection::Spawn(const RpcServer& server, int fd) {
  auto* conn = new RpcConnection(server, fd);
  conn->selfOwned_ = true;
  conn->pool_.Submit(conn);
}

void RpcConnection::Serve() {
  readLoop();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return done_; });
}

void RpcConnection::Run() { readLoop(); }

void RpcConnection::readLoop() {
  for (;;) {
    Request header;
    if (decoder_.Decode(header)) break;
    const void* service = nullptr;
    std::string error;
    const MethodEntry* method = server_.Lookup(header.ServiceMethod, service, error);
    if (method == nullptr) {
      decoder_.Decode();  // the argument of a rejected request; its failure does not matter
      WriteResponse(header, error, EmptyRecord{});
      continue;
    }
    if (method->Dispatch(*this, service, header)) return;
  }
  finish();
}

void RpcConnection::BeginCall() {
  {
    std::lock_guard lock(countMu_);
    ++inFlight_;
  }
  pool_.Submit(this);
}

void RpcConnection::EndCall() {
  std::lock_guard lock(countMu_);
  // Notified under the lock: the reader may destroy the connection as soon
  // as the lock is released.
  if (--inFlight_ == 0 && draining_) drained_.notify_all();
}

void RpcConnection::finish() {
  {
    std::unique_lock lock(countMu_);
    draining_ = true;
    drained_.wait(lock, [this] { return inFlight_ == 0; });
  }
  ::close(fd_);
  if (selfOwned_) {
    delete this;
    return;
  }
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void RpcConnection::encodeFailed(const errors::Error& err, std::string_view what) {
  // A failure of the connection itself is kept by the writer and is not
  // reported; only the encoder's own refusals are.
  if (writer_.Err()) return;
  if (writer_.Flush()) return;
  std::string_view word = WireErrorPrefix.substr(0, WireErrorPrefix.find(':'));
  text::log::Output(text::Sprintf("rpc: %s error encoding %s: %s", word, what, err));
  // Shutting the socket down (rather than closing it) wakes the reading
  // thread, whose next read then ends the loop; the descriptor itself is
  // released once, when the connection finishes.
  if (!shutDown_) {
    ::shutdown(fd_, SHUT_RDWR);
    shutDown_ = true;
  }
}

}  // namespace rpc
