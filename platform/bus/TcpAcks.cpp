// Apart from Socket.cpp: the kernel's tcp_info, which has the count, and
// glibc's, which has not, cannot share a file.
#include "TcpAcks.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace oxilbus {

std::optional<std::uint64_t> bytesAcknowledged(int fd) {
  struct tcp_info info {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels before 4.1 give a shorter record without the count.
  if (length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace oxilbus
