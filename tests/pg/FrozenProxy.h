/*
 * Relays bytes between TCP clients and a Unix socket, with switches to stall or cut the traffic.
 * An acceptor thread pairs each client with its own connection to the target and starts one pipe
 * thread that serves both directions. The threads poll with a 20 ms limit, so they see the atomic
 * flags without being woken. The mutex guards the lists of threads and descriptors, and the
 * descriptors of a pair stay open until the destructor has joined the pipes, so no pipe ever works
 * on a reused number.
 */
#ifndef YOLCONFIG_TESTS_PG_FROZENPROXY_H_
#define YOLCONFIG_TESTS_PG_FROZENPROXY_H_

// A TCP proxy on a loopback port in front of the test cluster's Unix socket,
// that can freeze: from freeze() on it forwards nothing in either direction
// and closes nothing, as a server or a network that goes silent would, and it
// accepts new connections but never forwards their bytes either. drop()
// ends the connections made so far, as a server that went away would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FrozenProxy {
 public:
  explicit FrozenProxy(const std::string& unixSocket) : target_(unixSocket) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picks a free one and getsockname then reads back which.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FrozenProxy() {
    stop_ = true;
    // The acceptor goes first, so no new pipe can appear while the pipes are joined. Pipe threads
    // never take the mutex, so joining them under it cannot deadlock.
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : pipes_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  FrozenProxy(const FrozenProxy&) = delete;
  FrozenProxy& operator=(const FrozenProxy&) = delete;

  std::string port() const { return std::to_string(port_); }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }
  void drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shuts down without closing, as pipe threads may still be using the descriptors. Connections
    // accepted later are not affected.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool waitReadable(int fd) const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 20) > 0;
  }

  void acceptLoop() {
    while (!stop_) {
      if (!waitReadable(listener_)) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The structure is zeroed and one byte is held back, so the path always ends in a null byte.
      std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
      if (server < 0 ||
          ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      // Held while both lists grow, so drop() sees either both ends of a pair or neither.
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pipes_.emplace_back([this, client, server] { forward(client, server); });
    }
  }

  void forward(int a, int b) {
    char buffer[8192];
    while (!stop_) {
      // Checked before polling, so even a peer's hang-up goes unnoticed while frozen. Unread bytes
      // wait in the socket buffers and move on after thaw().
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(entries, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error also leads to a read, which drains remaining data first and then
        // reports the end.
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        const int to = i == 0 ? b : a;
        // A write may take only part of the buffer, so it repeats until all of it is sent.
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
          if (n <= 0) return;
          sent += n;
        }
      }
    }
  }

  const std::string target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pipes_;
  std::vector<int> fds_;
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_PG_FROZENPROXY_H_
