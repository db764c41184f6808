// The host side of the protocol, for the local host tool and the
// end-to-end tests: starting a function executable on a loopback port,
// connecting to it, and exchanging Requests and Responses with the same
// WireEncoder and WireDecoder that the function uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudfunction/messages/messages.h"
#include "errors/error.h"
#include "record/record.h"
#include "rpc/buffered_stream.h"
#include "rpc/header.h"
#include "rpc/wire_decoder.h"
#include "rpc/wire_encoder.h"

namespace host {

// A loopback port that was free a moment ago.
uint16_t freeLoopbackPort();

// Connects to 127.0.0.1:port once; the socket has no-delay set.
std::pair<int, errors::Error> connectLoopback(uint16_t port);

// One connection to a function, as the host sees it. Send may be called
// from several threads at once; reading belongs to one thread.
class Client {
 public:
  explicit Client(int fd);  // takes ownership of the connected socket
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  static std::pair<std::unique_ptr<Client>, errors::Error> Dial(uint16_t port);

  int Fd() const { return fd_; }

  // Writes a Request and its argument and flushes.
  template <record::Record A>
  errors::Error Send(std::string_view serviceMethod, uint64_t seq, const A& arg) {
    rpc::Request header;
    header.ServiceMethod = serviceMethod;
    header.Seq = seq;
    std::lock_guard lock(sendMu_);
    if (errors::Error err = encoder_.Encode(header)) return err;
    if (errors::Error err = encoder_.Encode(arg)) return err;
    return writer_.Flush();
  }

  // Reads the next Response header; the body follows with ReadBody or
  // SkipBody.
  errors::Error ReadHeader(rpc::Response& header) { return decoder_.Decode(header); }
  template <record::Record T>
  errors::Error ReadBody(T& body) {
    return decoder_.Decode(body);
  }
  errors::Error SkipBody() { return decoder_.Decode(); }

  // Reads a whole response: the header, then the body into `reply` when
  // the header has no Error, else the empty record.
  template <record::Record T>
  errors::Error ReadResponse(rpc::Response& header, T& reply) {
    if (errors::Error err = ReadHeader(header)) return err;
    if (!header.Error.empty()) return SkipBody();
    return ReadBody(reply);
  }

  // Ends the sending direction; the function answers what it has and
  // closes.
  void CloseWrite();

 private:
  int fd_;
  rpc::FdSource source_;
  rpc::BufferedReader reader_;
  rpc::WireDecoder decoder_;
  std::mutex sendMu_;
  rpc::SocketSink sink_;
  rpc::BufferedWriter writer_;
  rpc::WireEncoder encoder_;
};

// A function executable started as the platform starts it: with
// "_LAMBDA_SERVER_PORT" and the other variables given, its standard output
// and error going where they are told.
class FunctionProcess {
 public:
  struct Options {
    std::string executable;
    // Variables to set (name, value) or, with no value, to remove; the rest
    // of this process's environment is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int stdoutFd = -1;  // -1: inherited
    int stderrFd = -1;
    long maxOpenFiles = 0;  // 0: inherited
  };

  static std::pair<std::unique_ptr<FunctionProcess>, errors::Error> Start(const Options& options);
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;
  // Ends the process if it still runs.
  ~FunctionProcess();

  pid_t Pid() const { return pid_; }

  // Connects to the port, retrying until the function accepts, it exits,
  // or the time is up.
  std::pair<std::unique_ptr<Client>, errors::Error> WaitAccepting(
      uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status (or 128 + signal) once the process has ended, waiting
  // at most `timeout`; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends SIGTERM (by process id) and reaps the process.
  void Stop();

 private:
  explicit FunctionProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// Describes an error report in a few lines: type, message, frames, and
// the exit hint.
std::string describeError(const cloudfunction::messages::InvokeResponse_Error& report);

}  // namespace host
