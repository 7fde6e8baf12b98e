/*
 * Starts a thread that waits on wake_ until the delay passes or done() sets done_, and writes the
 * line only in the first case.
 */
#include "cli/WaitNotice.h"

#include <unistd.h>

#include <cerrno>

namespace toolcli {

WaitNotice::WaitNotice(std::string line, std::chrono::milliseconds after, int fd, bool always) {
  if (!always && ::isatty(fd) != 1) return;
  line += '\n';
  thread_ = std::thread([this, line = std::move(line), after, fd] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, after, [this] { return done_; })) return;
    // Under the lock, so that done() returns only once the line is out.
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  });
}

WaitNotice::~WaitNotice() { done(); }

void WaitNotice::done() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  // Joined after the lock is released, since the thread needs mutex_ to leave its wait. A repeated
  // call finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace toolcli
