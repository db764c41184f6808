// What the end-to-end tests share: starting a function executable as the
// platform does (its output captured in files), raw loopback sockets for
// exact bytes, and the host side's encoding of requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../wire/memory_stream.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/host.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_registry.h"
#include "function_process.h"

// The runtime's components, by their short names.
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;
namespace invoke = cloudfunction::invoke;

namespace e2e {

// Paths of the executables under test.
std::string greeterPath();
std::string sleeperPath();
std::string rejectedPath();
std::string invokePath();

// A function process whose standard output and error go to files.
class Function {
 public:
  // Starts `exe` with "_LAMBDA_SERVER_PORT" set to `port` (removed when
  // nullopt). maxOpenFiles limits the process's descriptors when not 0.
  Function(const std::string& exe, std::optional<std::string> port, long maxOpenFiles = 0,
           std::vector<std::string> args = {});
  ~Function();

  invoke::FunctionProcess& process() { return *process_; }
  // A connection once the function accepts on `port`.
  std::unique_ptr<rpc::HostConnection> Connect(uint16_t port);
  std::string Stdout() const;
  std::string Stderr() const;
  // Exit status, waiting at most `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process_->Wait(timeout);
  }

 private:
  std::string dir_;
  std::unique_ptr<invoke::FunctionProcess> process_;
};

// A loopback port held listening by this process, so that binding it
// fails: the socket (close it when done) and the port.
std::pair<int, uint16_t> holdLoopbackPort();

// The loopback port on which process `pid` listens, found through /proc,
// with the listening address ("127.0.0.1"); 0 while it listens on none.
std::pair<uint16_t, std::string> listeningPort(int pid);

// A raw connection for exact bytes.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  int fd() const { return fd_; }
  void Send(std::string_view bytes);
  void CloseWrite();
  // Reads one whole message (length and body) as it arrived; empty at the
  // end of the stream or after `timeout`.
  std::string ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads exactly n bytes (fewer at the end of the stream or on time-out).
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes within `timeout` without sending anything
  // more.
  bool ClosedWithoutData(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_;
};

// Bytes from hex text: "3A FF 81".
std::string hex(std::string_view text);
// Hex text of bytes, for failure messages.
std::string toHex(std::string_view bytes);

// The type id (signed, first item) of each message in `stream`.
std::vector<int64_t> messageIds(std::string_view stream);

// The host side's encoding of values into bytes, one stream per object,
// with its own registry so that ids start at 65. A value that fails to
// encode throws: the test would otherwise send bytes it did not mean.
class HostStream {
 public:
  HostStream() : writer_(sink_), encoder_(writer_, registry_) {}
  template <record::Record T>
  HostStream& Put(const T& value) {
    if (auto err = encoder_.Encode(value)) throw std::runtime_error("HostStream: " + err->Error());
    return *this;
  }
  HostStream& Header(std::string_view serviceMethod, uint64_t seq) {
    rpc::Request header;
    header.ServiceMethod = serviceMethod;
    header.Seq = seq;
    return Put(header);
  }
  // Everything encoded since the last call.
  std::string Take() {
    if (auto err = writer_.Flush()) throw std::runtime_error("HostStream: " + err->Error());
    std::string out = sink_.bytes();
    sink_.clear();
    return out;
  }

 private:
  wire::WireRegistry registry_;
  wire::testing::MemorySink sink_;
  wire::BufferedWriter writer_;
  wire::WireEncoder encoder_;
};

rpc::Request request(std::string_view serviceMethod, uint64_t seq);

// A line of the log: the date-time prefix, then exactly `message`.
bool isLogLine(const std::string& line, const std::string& message);

}  // namespace e2e
