#ifndef OXIL_BUS_CHANNEL_H_
#define OXIL_BUS_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Address.h"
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
  // True when the turn was free and is now the caller's.
  bool tryTake() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (taken_) return false;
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

// The one connection kept to one resolved address. Whoever holds `turn` may
// use `socket`; callers take turns, each for one whole request and its reply.
struct Channel {
  explicit Channel(const Address& to) : address(to) {}
  const Address address;
  Turn turn;
  Socket socket;
};

}  // namespace oxilbus

#endif  // OXIL_BUS_CHANNEL_H_
