#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Address.h"
#include "bus/BusConnect.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port on a numeric loopback `host` that takes connections and never
// accepts them; a black hole's backlog is full, so that the kernel drops
// every further SYN and a connect waits until its caller gives up.
class Listener {
 public:
  explicit Listener(const std::string& host = "127.0.0.1", bool blackHole = false) {
    const std::vector<oxilbus::Address> found = oxilbus::resolve(host, 0);
    if (found.size() != 1) return;
    sockaddr_storage address;
    found[0].toSockaddr(address);
    socklen_t size = found[0].sockaddrLength();
    fd_ = ::socket(found[0].family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* at = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, at, size) != 0 || ::listen(fd_, blackHole ? 0 : 4) != 0 ||
        ::getsockname(fd_, at, &size) != 0) {
      return;
    }
    port_ = ntohs(found[0].family() == AF_INET ? reinterpret_cast<sockaddr_in*>(at)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(at)->sin6_port);
    // A backlog of 0 still queues one connection; this one fills it.
    if (blackHole) {
      filler_ = ::socket(found[0].family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, at, size) != 0) port_ = 0;
    }
  }
  ~Listener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

  // What the oldest connection sent before it closed: "" for nothing,
  // "(none)" when no connection came within a second.
  std::string firstConnectionSent() const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 1000) <= 0) return "(none)";
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return "(none)";
    std::string sent;
    char buffer[64];
    pollfd readable{connection, POLLIN, 0};
    while (::poll(&readable, 1, 1000) > 0) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      sent.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
    return sent;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ConnectTest, OpensOrSaysWhy) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  std::string reason;
  EXPECT_TRUE(oxilbus::connects({"127.0.0.1", listener.port()}, 2000ms, reason)) << reason;
  EXPECT_EQ(listener.firstConnectionSent(), "") << "the probe sends nothing and closes";
  EXPECT_FALSE(oxilbus::connects({"127.0.0.1", 1}, 2000ms, reason));
  EXPECT_NE(reason.find("refused"), std::string::npos) << reason;
}

TEST(ConnectTest, ReachesAnIPv6Address) {
  Listener listener("::1");
  if (listener.port() == 0) GTEST_SKIP() << "no IPv6 loopback address on this host";
  std::string reason;
  EXPECT_TRUE(oxilbus::connects({"::1", listener.port()}, 2000ms, reason)) << reason;
  EXPECT_FALSE(oxilbus::connects({"::1", 1}, 2000ms, reason));
  EXPECT_EQ(reason, "Connection refused");
}

// What the test resolver gives for "bus.test"; other names resolve to
// nothing.
std::vector<oxilbus::Address> g_resolved;
std::vector<oxilbus::Address> testResolver(const std::string& host, std::uint16_t) {
  return host == "bus.test" ? g_resolved : std::vector<oxilbus::Address>{};
}

class ResolverGuard {
 public:
  ResolverGuard() { oxilbus::setResolverForTests(&testResolver); }
  ~ResolverGuard() { oxilbus::setResolverForTests(nullptr); }
  ResolverGuard(const ResolverGuard&) = delete;
  ResolverGuard& operator=(const ResolverGuard&) = delete;
};

TEST(ConnectTest, TriesEachAddressOfAHostAndNamesTheLastFailure) {
  Listener live;
  Listener hole("127.0.0.1", true);
  ASSERT_NE(live.port(), 0);
  ASSERT_NE(hole.port(), 0);
  const oxilbus::Address open = oxilbus::resolve("127.0.0.1", live.port())[0];
  const oxilbus::Address silent = oxilbus::resolve("127.0.0.1", hole.port())[0];
  const oxilbus::Address refusing = oxilbus::resolve("127.0.0.1", 1)[0];
  const std::string noName = std::string("cannot resolve the host: ") + gai_strerror(EAI_NONAME);
  const struct {
    const char* what;
    const char* host;
    std::vector<oxilbus::Address> resolved;
    bool connects;
    std::string reason;  // when it does not
  } cases[] = {
      {"refused, then open", "bus.test", {refusing, open}, true, ""},
      {"silent, then open", "bus.test", {silent, open}, true, ""},
      {"silent, then refused", "bus.test", {silent, refusing}, false, "Connection refused"},
      {"refused, then silent", "bus.test", {refusing, silent}, false, "no answer within 200 ms"},
      {"a name that resolves to no address", "bus.test", {}, false, noName},
      {"an unknown name", "other.test", {open}, false, noName},
  };
  const ResolverGuard guard;
  for (const auto& c : cases) {
    g_resolved = c.resolved;
    std::string reason = "untouched";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(oxilbus::connects({c.host, 2809}, 200ms, reason), c.connects) << c.what;
    EXPECT_EQ(reason, c.connects ? "untouched" : c.reason) << c.what;
    // Each silent address costs the whole timeout, and no more.
    EXPECT_LT(Clock::now() - start, 3 * 200ms) << c.what;
  }
}

}  // namespace
