#ifndef YOLCONFIG_TESTS_BUS_LISTENERPROCESS_H_
#define YOLCONFIG_TESTS_BUS_LISTENERPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bustest {

// A loopback TCP port that was free a moment ago.
std::uint16_t freeLoopbackPort();

// yolbus-listen on 127.0.0.1:`port` (with --json unless told otherwise),
// started by the test and stopped
// when this goes away. Its standard output comes back line by line, read
// from the pipe as it comes so that the listener never blocks on it.
class ListenerProcess {
 public:
  explicit ListenerProcess(std::uint16_t port, bool json = true);
  ~ListenerProcess();
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  // True once the listener said it is ready (waits up to 10 s for that).
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const;

  // The next output line, or nothing when none comes within `wait`.
  std::optional<std::string> nextLine(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // From now on output lines are only counted, not kept (for runs of many
  // messages); those not yet read are dropped.
  void discardLines();
  // Every output line so far, the ready line included.
  std::size_t linesSeen();

  // SIGTERM, then waits for the process to end.
  void stop();

 private:
  void readOutput(int fd);

  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t linesSeen_ = 0;
  bool discarding_ = false;
  bool ended_ = false;  // the listener closed its output
  std::thread reader_;
};

// Runs yolbus-listen with `args` and returns its exit status once it ends by
// itself (-1 when it could not be started or was killed).
int runListener(const std::vector<std::string>& args);

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_LISTENERPROCESS_H_
