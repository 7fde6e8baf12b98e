#include "Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace oxilbus {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up, so that a wait does not end just before its deadline.
  return static_cast<int>(left.count()) + 1;
}

// Waits for `events` on `fd`; kOk when they came.
IoResult waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready > 0) return IoResult::kOk;
    if (ready == 0) return IoResult::kTimeout;
    if (errno != EINTR) return IoResult::kError;
  }
}

bool isConnectionGone(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ESHUTDOWN ||
         error == ETIMEDOUT;
}

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return IoResult::kError;
  }
  const AddrInfoList addresses(found);

  IoResult result = IoResult::kError;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    Socket attempt(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!attempt.open()) continue;
    const int one = 1;
    ::setsockopt(attempt.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(attempt.fd_, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      result = waitFor(attempt.fd_, POLLOUT, deadline);
      if (result == IoResult::kTimeout) return result;
      int error = 0;
      socklen_t length = sizeof error;
      if (result != IoResult::kOk ||
          ::getsockopt(attempt.fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        result = IoResult::kError;
        continue;
      }
    }
    *this = std::move(attempt);
    return IoResult::kOk;
  }
  return result;
}

IoResult Socket::sendAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const IoResult waited = waitFor(fd_, POLLOUT, deadline);
      if (waited != IoResult::kOk) return waited;
      continue;
    }
    return n < 0 && !isConnectionGone(errno) ? IoResult::kError : IoResult::kClosed;
  }
  return IoResult::kOk;
}

IoResult Socket::recvExact(std::uint8_t* data, std::size_t size, Clock::time_point deadline,
                           std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const IoResult waited = waitFor(fd_, POLLIN, deadline);
      if (waited != IoResult::kOk) return waited;
      continue;
    }
    return isConnectionGone(errno) ? IoResult::kClosed : IoResult::kError;
  }
  return IoResult::kOk;
}

bool Socket::idleConnectionBroken() const {
  pollfd p{fd_, POLLIN, 0};
  // Anything readable on an idle connection (end of stream, an error, or an
  // unasked message) means it is no good for the next request.
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace oxilbus
