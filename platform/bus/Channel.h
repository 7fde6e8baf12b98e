#ifndef OXIL_BUS_CHANNEL_H_
#define OXIL_BUS_CHANNEL_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Address.h"
#include "Socket.h"

namespace oxilbus {

// How many connections one resolved address gets at most: calls that
// overlap beyond that wait for one of them, each until its own deadline.
constexpr std::size_t kMaxConnectionsPerAddress = 8;

// One connection of a channel. Whoever holds it (a Lease) may use `socket`,
// for one whole request and its reply; the channel's lock guards the rest.
struct Connection {
  Socket socket;
  bool held = false;
  std::uint64_t lastUse = 0;  // the registry's use clock when last given back
};

// The connections kept to one resolved address, opened as calls overlap.
// The lock is held for bookkeeping only, never across I/O: calls on
// different connections run side by side, and the at-most-once rule is each
// connection's own (see exchange() in YolCdr.cpp).
class Channel {
 public:
  // `useClock` (the registry's) dates each connection's last use.
  Channel(const Address& to, std::atomic<std::uint64_t>& useClock)
      : address(to), useClock_(useClock) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const Address address;

  enum class Take {
    kTaken,    // `out` is the caller's until give()
    kTimeout,  // every connection stayed in use until the deadline
    kNone,     // (kept only) the address holds no connection any more
  };
  // A connection for one call: the most recently used idle open one, else
  // one to connect while fewer than the bound are open or held, else the
  // next to come free before `deadline`. With `kept`, a connection to
  // connect is handed out only while another is open or held, so that a
  // route whose connections all ended starts again at its first address.
  Take take(Clock::time_point deadline, bool kept, Connection*& out);
  // Hands `connection` back, dated now.
  void give(Connection& connection);

  // For the registry, under its own lock: calls `visit(connection)` for
  // each connection that no call holds (it may close it), under this
  // channel's lock; true when this channel then has a connection open or
  // held.
  template <typename Visit>
  bool forEachIdle(Visit visit) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bool inUse = false;
    for (Connection& c : connections_) {
      if (c.held) {
        inUse = true;  // its socket is its holder's
        continue;
      }
      visit(c);
      inUse = inUse || c.socket.open();
    }
    return inUse;
  }

  // In a child after fork(), where no other thread exists and the lock may
  // have been held by one of the parent's: closes every descriptor without
  // the lock and without a word on the connection.
  void closeAllInChild();

 private:
  std::atomic<std::uint64_t>& useClock_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int waiting_ = 0;
  std::array<Connection, kMaxConnectionsPerAddress> connections_;
};

// Holds a channel's connection for a scope, when it got one.
class Lease {
 public:
  Lease() = default;
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Channel::Take take(Channel& channel, Clock::time_point deadline, bool kept);
  Socket& socket() { return connection_->socket; }

 private:
  void release() {
    if (connection_ != nullptr) channel_->give(*connection_);
    connection_ = nullptr;
  }

  Channel* channel_ = nullptr;
  Connection* connection_ = nullptr;
};

}  // namespace oxilbus

#endif  // OXIL_BUS_CHANNEL_H_
