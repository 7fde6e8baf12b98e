#ifndef YOLCONFIG_TESTS_BUS_TESTPEERS_H_
#define YOLCONFIG_TESTS_BUS_TESTPEERS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bustest {

// A loopback port that takes connections (the kernel completes them) and
// never reads or answers anything.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool connectionPending() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One GIOP request as a scripted peer got it.
struct SeenRequest {
  std::uint32_t id;
  bool littleEndian;
  int connection;       // 0 for the first connection accepted, and so on
  int index;            // 0 for the first request on that connection
  std::string message;  // the whole GIOP message, header included
};

// What a scripted peer does about a request.
struct Answer {
  std::vector<std::uint8_t> bytes;  // sent first, when not empty
  bool close = false;               // then the connection is closed
  bool reset = false;               // and closed with a reset (SO_LINGER 0), not in order
};

// A port that swallows connection attempts: a listening socket whose
// backlog is full and never accepted from, so that the kernel drops every
// further SYN and a connect() waits until its caller gives up.
class BlackHolePeer {
 public:
  // On `host` (a numeric loopback address) and `port` (0: any free one).
  explicit BlackHolePeer(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  ~BlackHolePeer();
  BlackHolePeer(const BlackHolePeer&) = delete;
  BlackHolePeer& operator=(const BlackHolePeer&) = delete;
  // 0 when it could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  int filler_ = -1;  // the connection that fills the backlog
  std::uint16_t port_ = 0;
};

// A GIOP peer of the test's own, for answers a real ORB does not give: it
// accepts connections, serves each on a thread of its own, reads whole GIOP
// messages, and answers each as `script` says (the script may run on
// several threads at once).
class ScriptedPeer {
 public:
  using Script = std::function<Answer(const SeenRequest&)>;
  // On `host` (a numeric loopback address) and `port` (0: any free one).
  explicit ScriptedPeer(Script script, const std::string& host = "127.0.0.1",
                        std::uint16_t port = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  std::string endpoint() const;
  // The address part of endpoint(), for lists: ":127.0.0.1:PORT".
  std::string address() const;
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Connections this peer has closed (once closed, a reset has reached us).
  int closed() const { return closed_.load(); }

 private:
  void serve();
  void serveConnection(int fd, int connection);

  Script script_;
  std::string host_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
  std::vector<std::thread> served_;  // one per connection, owned by serve()
};

// The octets of a GIOP 1.2 message without body, in our byte order.
std::vector<std::uint8_t> giopBare(std::uint8_t type);

// A GIOP 1.2 Reply to `id` with `status` and nothing else, in either order.
std::vector<std::uint8_t> giopReply(std::uint32_t id, std::uint32_t status, bool littleEndian);

// A GIOP 1.2 LocateReply to `id` with `status` and no body, in either order.
std::vector<std::uint8_t> giopLocateReply(std::uint32_t id, std::uint32_t status,
                                          bool littleEndian);

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_TESTPEERS_H_
