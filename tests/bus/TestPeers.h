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
  int connection;  // 0 for the first connection accepted, and so on
  int index;       // 0 for the first request on that connection
};

// What a scripted peer does about a request.
struct Answer {
  std::vector<std::uint8_t> bytes;  // sent first, when not empty
  bool close = false;               // then the connection is closed
};

// A GIOP peer of the test's own, for answers a real ORB does not give: it
// accepts connections one after another, reads whole GIOP messages, and
// answers each as `script` says.
class ScriptedPeer {
 public:
  using Script = std::function<Answer(const SeenRequest&)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const;
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void serve();
  void serveConnection(int fd, int connection);

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A GIOP 1.2 Reply to `id` with `status` and nothing else, in either order.
std::vector<std::uint8_t> giopReply(std::uint32_t id, std::uint32_t status, bool littleEndian);

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_TESTPEERS_H_
