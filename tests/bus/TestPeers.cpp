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

int listenOnLoopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::uint32_t read32(const std::uint8_t* p, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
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

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listen_ = listenOnLoopback(port_, 16);
  if (listen_ >= 0) thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
}

std::string ScriptedPeer::endpoint() const {
  return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/YolBus";
}

void ScriptedPeer::serve() {
  while (!stop_) {
    if (!readable(listen_, 20)) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveConnection(fd, connections_.fetch_add(1));
    ::close(fd);
  }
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
    const bool little = (message[6] & 1) != 0;
    const std::uint32_t size = read32(message.data() + 8, little);
    if (size < 4 || size > (1u << 24)) return;
    message.resize(12 + size);
    if (!readExact(message.data() + 12, size)) return;
    requests_.fetch_add(1);
    const Answer answer = script_({read32(message.data() + 12, little), little, connection, index});
    if (!answer.bytes.empty()) {
      ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    }
    if (answer.close) return;
  }
}

std::vector<std::uint8_t> giopReply(std::uint32_t id, std::uint32_t status, bool littleEndian) {
  std::vector<std::uint8_t> out = {
      'G', 'I', 'O', 'P', 1, 2, static_cast<std::uint8_t>(littleEndian ? 1 : 0), 1};
  append32(out, 12, littleEndian);  // id, status, no service context
  append32(out, id, littleEndian);
  append32(out, status, littleEndian);
  append32(out, 0, littleEndian);
  return out;
}

}  // namespace bustest
