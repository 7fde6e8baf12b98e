/*
 * Runs small TCP servers on numeric addresses that misbehave on purpose, and builds the GIOP
 * octets they answer with. All of them listen through one helper, which also reports the port the
 * kernel picked. The silent and the black-hole peer need no thread, since the kernel alone does
 * their work. The scripted peer runs an accept thread, which starts one thread per connection;
 * they share a stop flag and atomic counters, and the destructor sets the flag before it joins.
 */
#include "TestPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bustest {
namespace {

// A socket address for a numeric `host` and `port`; false when `host` is not
// a numeric IPv4 or IPv6 address.
bool numericAddress(const std::string& host, std::uint16_t port, sockaddr_storage& out,
                    socklen_t& length) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

// `port` goes in as the wish and comes back as the bound port, so 0 turns into the one the kernel
// chose. Returns -1 on failure, with `port` untouched and no descriptor left open; otherwise the
// caller owns the descriptor.
int listenOn(const std::string& host, std::uint16_t& port, int backlog) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!numericAddress(host, port, address, length)) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Keeps an IPv6 socket off the IPv4 side, so that the same port number can be bound separately
  // on both.
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

int listenOnLoopback(std::uint16_t& port, int backlog) {
  return listenOn("127.0.0.1", port, backlog);
}

// Also true on a hangup or error, which the recv() that follows then reports. With `ms` 0 it only
// looks and does not wait.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::uint32_t read32(const std::uint8_t* p, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The octets 00 00 00 0C give 12 in big-endian order (the last is shifted by 0) and 0x0C000000
    // in little-endian order (the last is shifted by 24).
    v |= std::uint32_t{p[i]} << (little ? 8 * i : 8 * (3 - i));
  }
  return v;
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 8 * (3 - i))));
  }
}

}  // namespace

SilentPeer::SilentPeer() { fd_ = listenOnLoopback(port_, 16); }

SilentPeer::~SilentPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentPeer::connectionPending() const { return readable(fd_, 0); }

BlackHolePeer::BlackHolePeer(const std::string& host, std::uint16_t port) {
  // A backlog of 0 still queues one connection; ours fills it.
  listen_ = listenOn(host, port, 0);
  if (listen_ < 0) return;
  sockaddr_storage address;
  socklen_t length = 0;
  numericAddress(host, port, address, length);
  filler_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds although nobody accepts: the kernel completes the handshake and leaves the connection
  // in the queue.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return;
  }
  // Set only now, so that port() stays 0 unless the backlog has been filled.
  port_ = port;
}

BlackHolePeer::~BlackHolePeer() {
  if (filler_ >= 0) ::close(filler_);
  if (listen_ >= 0) ::close(listen_);
}

ScriptedPeer::ScriptedPeer(Script script, const std::string& host, std::uint16_t port)
    : script_(std::move(script)), host_(host) {
  listen_ = listenOn(host, port, 16);
  if (listen_ < 0) return;
  port_ = port;
  // Started last, once the port and the listening socket that serve() uses are in place.
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The threads poll in steps of 20 ms and so notice the flag soon. The listening socket is closed
  // only after the join, as serve() polls it until then.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
}

std::string ScriptedPeer::address() const {
  // A colon marks an IPv6 host, which needs brackets to set it apart from the port: "::1" with
  // port 5000 gives ":[::1]:5000".
  const bool v6 = host_.find(':') != std::string::npos;
  return ":" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ScriptedPeer::endpoint() const { return "corbaloc:" + address() + "/YolBus"; }

void ScriptedPeer::serve() {
  while (!stop_) {
    if (!readable(listen_, 20)) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Numbered here on the accept thread, so the numbers follow the order of acceptance whichever
    // connection thread runs first.
    const int connection = connections_.fetch_add(1);
    served_.emplace_back([this, fd, connection] {
      serveConnection(fd, connection);
      ::close(fd);
      closed_.fetch_add(1);
    });
  }
  // Connection threads use this object's members, so serve() returns only when they have all
  // ended.
  for (std::thread& t : served_) t.join();
}

void ScriptedPeer::serveConnection(int fd, int connection) {
  // Reads exactly n octets, giving up when the peer closes or we stop.
  auto readExact = [&](std::uint8_t* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !stop_) {
      if (!readable(fd, 20)) continue;
      const ssize_t r = ::recv(fd, data + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return got == n;
  };
  for (int index = 0; !stop_; ++index) {
    std::vector<std::uint8_t> message(12);
    if (!readExact(message.data(), 12) || std::memcmp(message.data(), "GIOP", 4) != 0) return;
    // In the 12-octet header, the low bit of octet 6 gives the byte order in which the size at
    // octet 8 must be read.
    const bool little = (message[6] & 1) != 0;
    const std::uint32_t size = read32(message.data() + 8, little);
    // The request id takes the first 4 octets of the body, so less cannot be served. The upper
    // bound of 16 MiB is checked before the buffer grows.
    if (size < 4 || size > (1u << 24)) return;
    message.resize(12 + size);
    if (!readExact(message.data() + 12, size)) return;
    requests_.fetch_add(1);
    const Answer answer = script_({read32(message.data() + 12, little), little, connection, index,
                                   std::string(message.begin(), message.end())});
    if (!answer.bytes.empty()) {
      ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    }
    if (answer.reset) {
      // Lingering for zero seconds makes the close() in serve() send a reset, so it must be set
      // before this method returns.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (answer.close || answer.reset) return;
  }
}

std::vector<std::uint8_t> giopBare(std::uint8_t type) {
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  // The size field is zero and thus reads the same in either order.
  return {'G', 'I', 'O', 'P', 1, 2, static_cast<std::uint8_t>(little ? 1 : 0), type, 0, 0, 0, 0};
}

std::vector<std::uint8_t> giopReply(std::uint32_t id, std::uint32_t status, bool littleEndian) {
  std::vector<std::uint8_t> out = {
      'G', 'I', 'O', 'P', 1, 2, static_cast<std::uint8_t>(littleEndian ? 1 : 0), 1};
  // Three fields of 4 octets make the size 12, and the whole message 24 octets with its header.
  append32(out, 12, littleEndian);  // id, status, no service context
  append32(out, id, littleEndian);
  append32(out, status, littleEndian);
  append32(out, 0, littleEndian);
  return out;
}

std::vector<std::uint8_t> giopLocateReply(std::uint32_t id, std::uint32_t status,
                                          bool littleEndian) {
  std::vector<std::uint8_t> out = {
      'G', 'I', 'O', 'P', 1, 2, static_cast<std::uint8_t>(littleEndian ? 1 : 0), 4};
  // Only id and status follow, hence 8.
  append32(out, 8, littleEndian);
  append32(out, id, littleEndian);
  append32(out, status, littleEndian);
  return out;
}

}  // namespace bustest
