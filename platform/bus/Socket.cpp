/*
 * Carries one TCP connection whose connect, send and receive each end by a caller's deadline.
 * connect() waits in poll() on a non-blocking descriptor, then makes it blocking with short kernel
 * timeouts. sendAll() and receive() loop over those short waits, and boundWait() checks the
 * deadline before each one. The octet count and the acknowledgement baseline, both set afresh by
 * connect(), let peerAcknowledgedAfter() judge whether later data reached the peer, so it has to
 * be asked before close() gives up the descriptor.
 */
#include "Socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "TcpAcks.h"

namespace oxilbus {
namespace {

// The kernel timeout of a connected socket's send and receive: a wait wakes
// up this often to look at its deadline, and ends at most this late.
constexpr long kTickMicroseconds = 20 * 1000;

// Negative once the deadline has passed, which both callers test for before using the value.
long microsecondsUntil(Clock::time_point deadline) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
}

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  // With 1500 microseconds left this gives 1 + 1 = 2 ms, and with 400 it gives 1, so poll() is not
  // called with 0 while time remains.
  const long left = microsecondsUntil(deadline);
  if (left <= 0) return 0;
  // Round up, so that a wait does not end just before its deadline.
  return static_cast<int>(left / 1000) + 1;
}

// ETIMEDOUT here is TCP giving up on the peer, not the caller's deadline, which is reported as
// kTimeout.
bool isConnectionGone(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ESHUTDOWN ||
         error == ETIMEDOUT;
}

bool setTimeout(int fd, int option, long microseconds) {
  timeval value{};
  value.tv_sec = microseconds / 1000000;
  value.tv_usec = microseconds % 1000000;
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

Socket::~Socket() { close(); }

void Socket::close() {
  // Resetting fd_ makes a second close harmless and turns open() false; the counters keep their
  // values until the next connect().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult Socket::connect(const Address& address, Clock::time_point deadline, int* error) {
  if (error != nullptr) *error = 0;
  // Takes errno before close() can change it.
  const auto fail = [this, error](int why) {
    if (error != nullptr) *error = why;
    close();
    return IoResult::kError;
  };
  close();
  fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return fail(errno);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage target;
  address.toSockaddr(target);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), address.sockaddrLength()) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      // The time left is computed anew each round, so a signal that interrupts poll() does not
      // extend the wait.
      const int ready = ::poll(&p, 1, msUntil(deadline));
      if (ready > 0) break;
      if (ready == 0) {
        close();
        return IoResult::kTimeout;
      }
      if (errno != EINTR) return fail(errno);
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or was,
    // say, refused.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return fail(errno);
    if (pending != 0) return fail(pending);
  }
  // From here on the kernel waits, a tick at a time.
  if (::fcntl(fd_, F_SETFL, 0) != 0 || !setTimeout(fd_, SO_RCVTIMEO, kTickMicroseconds) ||
      !setTimeout(fd_, SO_SNDTIMEO, kTickMicroseconds)) {
    return fail(errno);
  }
  // These mirror what the kernel was just given; boundWait() relies on them to skip needless
  // system calls.
  receiveTimeout_ = kTickMicroseconds;
  sendTimeout_ = kTickMicroseconds;
  sent_ = 0;
  // Later counts are compared with this baseline, so that the SYN is not taken for data.
  acknowledgedAtConnect_ = bytesAcknowledged(fd_);
  return IoResult::kOk;
}

bool Socket::boundWait(int option, Clock::time_point deadline) {
  long& current = option == SO_RCVTIMEO ? receiveTimeout_ : sendTimeout_;
  const long left = microsecondsUntil(deadline);
  if (left <= 0) return false;
  // Within a tick of the deadline the wait is cut to what is left; 0 would
  // mean no timeout at all.
  const long wanted = left < kTickMicroseconds ? left : kTickMicroseconds;
  // With 50 ms left the timeout stays at 20000 and nothing is set; with 7 ms left it becomes 7000.
  if (wanted != current) {
    if (!setTimeout(fd_, option, wanted)) return false;
    current = wanted;
  }
  return true;
}

IoResult Socket::sendAll(iovec* pieces, std::size_t count, Clock::time_point deadline) {
  std::size_t first = 0;
  while (first < count) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (!boundWait(SO_SNDTIMEO, deadline)) return IoResult::kTimeout;
    msghdr message{};
    message.msg_iov = pieces + first;
    message.msg_iovlen = count - first;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      // EAGAIN means one tick ran out, not the call: the next boundWait() decides whether time is
      // left.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return isConnectionGone(errno) ? IoResult::kClosed : IoResult::kError;
    }
    sent_ += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // A send may stop inside a piece. For pieces of 12 and 100 octets and n = 40, the first is
    // used up and the second advances by 28, leaving 72 for the next round.
    while (left > 0) {
      iovec& piece = pieces[first];
      const std::size_t taken = left < piece.iov_len ? left : piece.iov_len;
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return IoResult::kOk;
}

IoResult Socket::receive(std::uint8_t* data, std::size_t capacity, Clock::time_point deadline,
                         std::size_t& got) {
  got = 0;
  for (;;) {
    if (!boundWait(SO_RCVTIMEO, deadline)) return IoResult::kTimeout;
    const ssize_t n = ::recv(fd_, data, capacity, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return IoResult::kOk;
    }
    if (n == 0) return IoResult::kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // Tested before isConnectionGone(), which would also match a reset and report it as kClosed.
    if (errno == ECONNRESET) return IoResult::kReset;
    return isConnectionGone(errno) ? IoResult::kClosed : IoResult::kError;
  }
}

bool Socket::peerAcknowledgedAfter(std::uint64_t sentBefore) const {
  if (!acknowledgedAtConnect_) return true;
  const std::optional<std::uint64_t> acknowledged = bytesAcknowledged(fd_);
  // With a baseline of 1 and sentBefore 100, a count of 101 covers only the earlier octets and
  // gives false; 102 gives true.
  return !acknowledged || *acknowledged - *acknowledgedAtConnect_ > sentBefore;
}

}  // namespace oxilbus
