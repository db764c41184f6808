// The two socket calls of every call's path, made straight to the kernel.
//
// The C library's recv and sendmsg are thread cancellation points: each
// turns asynchronous cancellation on and off around the call, two atomic
// operations on the thread's state. No thread of the runtime is ever
// cancelled, so its connections skip that. Like the library's calls, these
// return -1 with errno set on failure.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace cloudfunction::rpc {

inline ssize_t Receive(int fd, void* into, std::size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, into, size, flags, nullptr, nullptr);
}

inline ssize_t SendMessage(int fd, const msghdr& message, int flags) {
  return ::syscall(SYS_sendmsg, fd, &message, flags);
}

}  // namespace cloudfunction::rpc
