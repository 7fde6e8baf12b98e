#ifndef OXIL_BUS_CHANNEL_H_
#define OXIL_BUS_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Socket.h"

namespace oxilbus {

// The one connection kept open to one HOST:PORT. Whoever holds `turn` may use
// `socket`; callers take turns, each for one whole request and its reply.
struct Channel {
  std::timed_mutex turn;
  Socket socket;
};

// The channel for `host`:`port`, made on first use and kept for the life of
// the process. Safe to call from any thread.
std::shared_ptr<Channel> channelFor(const std::string& host, std::uint16_t port);

}  // namespace oxilbus

#endif  // OXIL_BUS_CHANNEL_H_
