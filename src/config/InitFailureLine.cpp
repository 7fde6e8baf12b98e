#include "config/InitFailureLine.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

namespace yolconfig {
namespace {

// SIGPIPE held back for one scope on the calling thread: blocked, and a
// SIGPIPE that the scope raised consumed before the host's mask comes back,
// so that a write to a closed pipe fails with EPIPE instead of ending the
// host. A SIGPIPE already pending before is left pending.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }

  ~SigpipeHeld() {
    if (!blocked_) return;
    const int savedErrno = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }

  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
};

}  // namespace

// The diagnostic line, the same bytes whatever the host set on std::cout
// (flags, width, fill, locale): built whole, then written with one
// unformatted call, so that concurrent lines do not interleave. Otherwise an
// ordinary write of the host's stream: a failure sets its state, and throws
// what the host asked the stream for, which reaches the listing's caller
// as every exception of the standard library does.
void writeInitFailure(int code) {
  std::string line = kInitFailureText;
  line += std::to_string(code);
  line += '\n';
  const SigpipeHeld held;
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
}

}  // namespace yolconfig
