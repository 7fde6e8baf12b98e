#include "Channel.h"

#include <map>

namespace oxilbus {

std::shared_ptr<Channel> channelFor(const std::string& host, std::uint16_t port) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Channel>> channels;
  // Brackets keep "::1" and port apart from a host named "::1:80".
  const std::string key = "[" + host + "]:" + std::to_string(port);
  const std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<Channel>& channel = channels[key];
  if (!channel) channel = std::make_shared<Channel>();
  return channel;
}

}  // namespace oxilbus
