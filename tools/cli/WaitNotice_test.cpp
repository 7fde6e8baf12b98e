/*
 * Checks through a pipe that the notice appears after its delay, and that it stays silent when it
 * ends early or its descriptor is no terminal.
 */
#include "cli/WaitNotice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace toolcli {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe; what the notice wrote is read back without blocking.
class Pipe {
 public:
  Pipe() {
    // Non-blocking, so that drained() stops at an empty pipe although this process still holds the
    // write end open.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "no pipe";
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int writeEnd() const { return fds_[1]; }
  bool readable(std::chrono::milliseconds within) const {
    pollfd entry{fds_[0], POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(within.count())) == 1;
  }
  std::string drained() const {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(WaitNoticeTest, SpeaksOnceTheWaitOutlastsItsDelay) {
  Pipe pipe;
  {
    WaitNotice notice("waiting", 1ms, pipe.writeEnd(), true);
    // The 10 s are only an upper bound: poll() returns as soon as the line arrives.
    EXPECT_TRUE(pipe.readable(10s));
    notice.done();
  }
  EXPECT_EQ(pipe.drained(), "waiting\n");
}

TEST(WaitNoticeTest, QuietWhenTheWaitEndsFirstOrNoTerminalWatches) {
  Pipe pipe;
  { WaitNotice notice("waiting", 1h, pipe.writeEnd(), true); }
  { WaitNotice notice("not a terminal", 0ms, pipe.writeEnd(), false); }
  EXPECT_EQ(pipe.drained(), "");
}

}  // namespace
}  // namespace toolcli
