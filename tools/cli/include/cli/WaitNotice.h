#ifndef YOLCONFIG_TOOLS_CLI_WAITNOTICE_H_
#define YOLCONFIG_TOOLS_CLI_WAITNOTICE_H_

// A line on standard error when a command waits for the settings store or
// the bus longer than a moment, so that a silent server does not look like a
// hung tool. Only on a terminal: scripts read one reason line on failure, and
// --json output stays on standard output alone.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace toolcli {

class WaitNotice {
 public:
  // Writes `line` (and a line end) to `fd` once `after` has passed, unless
  // done() or the destructor comes first. Nothing at all unless `fd` is a
  // terminal or `always`.
  explicit WaitNotice(std::string line, std::chrono::milliseconds after = kDefaultDelay, int fd = 2,
                      bool always = false);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  // The wait is over: no line after this returns.
  void done();

  static constexpr std::chrono::milliseconds kDefaultDelay{1000};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_WAITNOTICE_H_
