#ifndef OXIL_BUS_CHANNEL_H_
#define OXIL_BUS_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Socket.h"

namespace oxilbus {

// One caller at a time, the others waiting until a deadline. (Not a
// std::timed_mutex: ThreadSanitizer does not follow its timed lock here.)
class Turn {
 public:
  // True when the caller got the turn before `deadline`.
  bool takeUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void give() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

// Holds a turn for a scope, when it got one.
class TurnHeld {
 public:
  TurnHeld(Turn& turn, Clock::time_point deadline) : turn_(turn), held_(turn.takeUntil(deadline)) {}
  ~TurnHeld() {
    if (held_) turn_.give();
  }
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  bool held() const { return held_; }

 private:
  Turn& turn_;
  bool held_;
};

// The one connection kept open to one HOST:PORT. Whoever holds `turn` may use
// `socket`; callers take turns, each for one whole request and its reply.
struct Channel {
  Turn turn;
  Socket socket;
};

// The channel for `host`:`port`, made on first use and kept for the life of
// the process. Safe to call from any thread.
std::shared_ptr<Channel> channelFor(const std::string& host, std::uint16_t port);

}  // namespace oxilbus

#endif  // OXIL_BUS_CHANNEL_H_
