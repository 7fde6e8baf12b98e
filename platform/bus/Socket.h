#ifndef OXIL_BUS_SOCKET_H_
#define OXIL_BUS_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oxilbus {

using Clock = std::chrono::steady_clock;

enum class IoResult {
  kOk,
  kTimeout,  // the deadline passed first
  kClosed,   // the peer closed or reset the connection
  kError,    // anything else (refused, unreachable, no such host)
};

// Owns one non-blocking TCP socket; closes it when destroyed or reset.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool open() const { return fd_ >= 0; }
  void close();

  // Connects to the first address of `host`:`port` that answers before
  // `deadline`. Replaces what this socket held.
  IoResult connect(const std::string& host, std::uint16_t port, Clock::time_point deadline);

  // Writes all `size` octets before `deadline`. Never raises SIGPIPE.
  IoResult sendAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline);

  // Reads exactly `size` octets before `deadline`; `got` tells how many came.
  IoResult recvExact(std::uint8_t* data, std::size_t size, Clock::time_point deadline,
                     std::size_t& got);

  // On a connection with no request outstanding: true when the peer has
  // closed it, reset it or sent something unasked (a GIOP CloseConnection).
  bool idleConnectionBroken() const;

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace oxilbus

#endif  // OXIL_BUS_SOCKET_H_
