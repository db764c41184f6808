/*
 * Runs function executables as child processes and talks to them over raw loopback sockets, so
 * that tests can check both the bytes on the wire and the process's outward behaviour. A Function
 * owns one child and a temporary directory that captures its output, and Connect waits until that
 * child accepts connections. RawConn bypasses the RPC client: tests build bytes with hex, send
 * them, read back length-prefixed messages and decode them with toHex or messageIds. Setup and
 * send failures throw, while reads that time out return what has arrived so far.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The runtime's components, by their short names.
namespace rpc = cloudfunction::rpc;
namespace invoke = cloudfunction::invoke;

namespace e2e {
namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string greeterPath() { return CF_GREETER_BIN; }
std::string sleeperPath() { return CF_SLEEPER_BIN; }
std::string rejectedPath() { return CF_REJECTED_BIN; }
std::string invokePath() { return CF_INVOKE_BIN; }

Function::Function(const std::string& exe, std::optional<std::string> port, long maxOpenFiles,
                   std::vector<std::string> args) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/cf-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // Output goes to files rather than pipes, so a child that writes a lot cannot block on a full
  // pipe, and tests can read the output while it runs.
  int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  invoke::FunctionProcess::Options options;
  options.executable = exe;
  options.args = std::move(args);
  options.env = {{"_LAMBDA_SERVER_PORT", port}};
  options.stdoutFd = out;
  options.stderrFd = err;
  options.maxOpenFiles = maxOpenFiles;
  auto [process, startErr] = invoke::FunctionProcess::Start(options);
  ::close(out);
  ::close(err);
  if (startErr) throw std::runtime_error(startErr->Error());
  process_ = std::move(process);
}

// The child is stopped before its output files go, and both files must be gone before rmdir, which
// only removes an empty directory.
Function::~Function() {
  process_->Stop();
  std::remove((dir_ + "/stdout").c_str());
  std::remove((dir_ + "/stderr").c_str());
  ::rmdir(dir_.c_str());
}

std::unique_ptr<rpc::HostConnection> Function::Connect(uint16_t port) {
  auto [conn, err] = process_->WaitAccepting(port);
  // The child's stderr is added because it often holds the real reason for a failed start.
  if (err) throw std::runtime_error(err->Error() + "; stderr: " + Stderr());
  // A structured binding is not moved implicitly on return, so the unique_ptr needs the explicit
  // move.
  return std::move(conn);
}

std::string Function::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string Function::Stderr() const { return readFile(dir_ + "/stderr"); }

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The caller owns the returned descriptor, and the port stays taken until it is
// closed.
std::pair<int, uint16_t> holdLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot hold a loopback port");
  return {fd, ntohs(addr.sin_port)};
}

// Collects the socket inodes among the process's open descriptors, then looks for a listening
// entry in the IPv4 table with one of those inodes. Returns the first match, or port 0 and an
// empty address if there is none.
std::pair<uint16_t, std::string> listeningPort(int pid) {
  std::vector<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      // For "socket:[12345]", 14 characters long, this takes 5 characters from offset 8, leaving
      // "12345".
      if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // 0A is the kernel's code for the LISTEN state.
    if (state != "0A") continue;
    for (const auto& mine : inodes) {
      if (mine != inode) continue;
      uint32_t ip = static_cast<uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));
      auto port = static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
      // The address is in host byte order of a little-endian machine.
      std::string text = std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
                         std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24);
      return {port, text};
    }
  }
  return {0, ""};
}

RawConn::RawConn(uint16_t port) {
  auto [fd, err] = invoke::connectLoopback(port);
  if (err) throw std::runtime_error(err->Error());
  fd_ = fd;
}

RawConn::~RawConn() { ::close(fd_); }

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Only the sending side closes: the peer sees end of stream, but its replies can still be read.
void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// One deadline covers the whole read, however many pieces arrive. The result is shorter than n on
// timeout, close or error.
std::string RawConn::ReadBytes(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Returns the message with its length prefix still attached. The timeout applies to each of the up
// to three reads, so the call can last longer than one timeout.
std::string RawConn::ReadMessage(std::chrono::milliseconds timeout) {
  std::string first = ReadBytes(1, timeout);
  if (first.empty()) return "";
  auto b = static_cast<uint8_t>(first[0]);
  uint64_t length = b;
  std::string out = first;
  if (b > 0x7F) {
    // A first byte above 0x7F gives the count of big-endian length bytes as 256 minus its value:
    // FE 01 00 means two bytes, length 256.
    std::string more = ReadBytes(256 - b, timeout);
    out += more;
    length = 0;
    for (char c : more) length = length << 8 | static_cast<uint8_t>(c);
  }
  return out + ReadBytes(length, timeout);
}

bool RawConn::ClosedWithoutData(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Zero means an orderly close. Pending data or a reset gives false, and a pending byte is
  // consumed by the check.
  return ::recv(fd_, &c, 1, 0) == 0;
}

std::string hex(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string toHex(std::string_view bytes) {
  std::string out;
  char buf[4];
  // The unsigned type keeps bytes from 0x80 up from being sign-extended into longer hex output.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Takes the first integer of each message body as its id and skips the rest. The stream must
// consist of whole messages.
std::vector<int64_t> messageIds(std::string_view stream) {
  std::vector<int64_t> ids;
  auto readUint = [&](size_t& at) -> uint64_t {
    auto b = static_cast<uint8_t>(stream[at++]);
    if (b <= 0x7F) return b;
    uint64_t v = 0;
    for (int i = 0; i < 256 - b; ++i) v = v << 8 | static_cast<uint8_t>(stream[at++]);
    return v;
  };
  size_t at = 0;
  while (at < stream.size()) {
    uint64_t length = readUint(at);
    size_t body = at;
    uint64_t u = readUint(at);
    // The low bit marks a complemented value: 4 decodes to 2, and 65 decodes to ~32, which is -33.
    ids.push_back((u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1));
    // The length counts from the byte after the prefix, so the jump starts at body, not at the
    // position after the id.
    at = body + length;
  }
  return ids;
}

rpc::Request request(std::string_view serviceMethod, uint64_t seq) {
  rpc::Request header;
  header.ServiceMethod = serviceMethod;
  header.Seq = seq;
  return header;
}

// Checks only the timestamp's shape, so a month of 99 passes, but the text after it must equal the
// message exactly.
bool isLogLine(const std::string& line, const std::string& message) {
  // "YYYY/MM/DD HH:MM:SS " with every number zero-padded.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size()) == message;
}

}  // namespace e2e
