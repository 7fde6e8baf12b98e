#ifndef OXIL_BUS_SOCKET_H_
#define OXIL_BUS_SOCKET_H_

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Address.h"

namespace oxilbus {

using Clock = std::chrono::steady_clock;

enum class IoResult {
  kOk,
  kTimeout,  // the deadline passed first
  kClosed,   // the peer closed the connection (or reset it, when sending)
  kReset,    // the peer reset the connection (when receiving)
  kError,    // anything else (refused, unreachable, no such host)
};

// Owns one TCP socket; closes it when destroyed or reset. Connecting waits
// in poll() against its deadline; once connected, the socket blocks with a
// short kernel timeout, so that a request and its reply cost one send and
// one receive while every wait still ends within a tick of its deadline.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool open() const { return fd_ >= 0; }
  // Closes the descriptor without a word on the connection.
  void close();

  // Connects to `address` before `deadline`. Replaces what this socket held;
  // the descriptor is this socket's from the start, so that a fork in the
  // middle finds it here. `error`, when given, gets the errno behind a
  // kError (e.g. ECONNREFUSED), else 0.
  IoResult connect(const Address& address, Clock::time_point deadline, int* error = nullptr);

  // Writes every octet of the `count` pieces (consumed as it goes) before
  // `deadline`. kOk only when the kernel took all of them. Never raises
  // SIGPIPE.
  IoResult sendAll(iovec* pieces, std::size_t count, Clock::time_point deadline);

  // Reads what has arrived, at least one octet and at most `capacity`,
  // waiting until `deadline`; `got` tells how many came. kClosed for an
  // orderly end of the stream, kReset for a reset.
  IoResult receive(std::uint8_t* data, std::size_t capacity, Clock::time_point deadline,
                   std::size_t& got);

  // Octets handed to the kernel on this connection so far.
  std::uint64_t bytesSent() const { return sent_; }

  // Whether the peer's TCP acknowledged any octet sent after the first
  // `sentBefore`, by the kernel's count, which still holds after a reset
  // (true also when the kernel cannot tell, to be safe). An acknowledgement
  // the peer held back does not count: see exchange() for what that means.
  bool peerAcknowledgedAfter(std::uint64_t sentBefore) const;

 private:
  // Makes the kernel's wait end by `deadline` at the latest.
  bool boundWait(int option, Clock::time_point deadline);

  int fd_ = -1;
  std::uint64_t sent_ = 0;
  std::optional<std::uint64_t> acknowledgedAtConnect_;
  // The kernel timeouts now set (receive, send), in microseconds.
  long receiveTimeout_ = 0;
  long sendTimeout_ = 0;
};

}  // namespace oxilbus

#endif  // OXIL_BUS_SOCKET_H_
