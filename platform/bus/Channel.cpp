#include "Channel.h"

namespace oxilbus {

Channel::Take Channel::take(Clock::time_point deadline, bool kept, Connection*& out) {
  out = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Connection* idleOpen = nullptr;
    Connection* idleClosed = nullptr;
    bool inUse = false;
    for (Connection& c : connections_) {
      // A held connection's socket is its holder's: only the flag is read.
      if (c.held) {
        inUse = true;
        continue;
      }
      if (c.socket.open()) {
        inUse = true;
        if (idleOpen == nullptr || c.lastUse > idleOpen->lastUse) idleOpen = &c;
      } else if (idleClosed == nullptr) {
        idleClosed = &c;
      }
    }
    if (kept && !inUse) return Take::kNone;
    out = idleOpen != nullptr ? idleOpen : idleClosed;
    if (out != nullptr) {
      out->held = true;
      return Take::kTaken;
    }
    ++waiting_;
    const std::cv_status woke = freed_.wait_until(lock, deadline);
    --waiting_;
    if (woke == std::cv_status::timeout && Clock::now() >= deadline) return Take::kTimeout;
  }
}

void Channel::give(Connection& connection) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    connection.held = false;
    connection.lastUse = useClock_.fetch_add(1, std::memory_order_relaxed) + 1;
    wake = waiting_ > 0;
  }
  // Every waiter: one that wants a kept route may leave without taking it.
  if (wake) freed_.notify_all();
}

void Channel::closeAllInChild() {
  for (Connection& c : connections_) c.socket.close();
}

Channel::Take Lease::take(Channel& channel, Clock::time_point deadline, bool kept) {
  release();
  const Channel::Take taken = channel.take(deadline, kept, connection_);
  if (taken == Channel::Take::kTaken) channel_ = &channel;
  return taken;
}

}  // namespace oxilbus
