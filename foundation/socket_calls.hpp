#pragma once
// Socket calls straight to the kernel, for the hot non-blocking ones: libc's
// send and recv are cancellation points, and in a threaded process each one
// then updates the thread's cancellation state twice (two atomic exchanges)
// around the call. This process never cancels a thread. errno as usual.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace tolvu {

inline ssize_t SendNow(int fd, const void* data, size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, data, n, flags, nullptr, 0);
}

inline ssize_t RecvNow(int fd, void* data, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, data, n, flags, nullptr, nullptr);
}

}  // namespace tolvu
