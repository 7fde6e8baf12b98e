#include "Registry.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace oxilbus {
namespace {

// Calls in flight, with the top bit set once the library is closing. Plain
// globals with trivial destructors: nothing here is destroyed at exit under
// a call that is still running.
constexpr std::uint32_t kClosed = 1u << 31;
std::atomic<std::uint32_t> g_calls{0};
std::atomic<Registry*> g_registry{nullptr};
std::atomic<bool> g_forkHandlersSet{false};
// Calls this thread is inside (an argument's marshal() may fork), so that a
// child counts only its own.
thread_local int t_callDepth = 0;
// The registry locked across a fork, and those that forks left behind
// (kept reachable, never used again).
Registry* g_lockedForFork = nullptr;
Registry* g_abandoned = nullptr;

}  // namespace

class RegistryFork {
 public:
  static void prepare() {
    Registry* registry = g_registry.load(std::memory_order_acquire);
    if (registry != nullptr) registry->mutex_.lock();
    g_lockedForFork = registry;
  }
  static void parent() {
    if (g_lockedForFork != nullptr) g_lockedForFork->mutex_.unlock();
    g_lockedForFork = nullptr;
  }
  // The parent's threads are gone here, and with them every connection and
  // channel lock they held.
  // The parent's registry is left as it is, its descriptors closed: a close
  // in the child sends nothing, since the parent still holds them.
  static void child() {
    Registry* locked = g_lockedForFork;
    g_lockedForFork = nullptr;
    if (locked != nullptr) {
      for (auto& [address, entry] : locked->channels_) entry.channel->closeAllInChild();
      locked->mutex_.unlock();
    }
    Registry* inherited = g_registry.exchange(nullptr, std::memory_order_acq_rel);
    if (inherited != nullptr) {
      inherited->abandonedNext_ = g_abandoned;
      g_abandoned = inherited;
    }
    const std::uint32_t closed = g_calls.load(std::memory_order_acquire) & kClosed;
    g_calls.store(closed | static_cast<std::uint32_t>(t_callDepth), std::memory_order_release);
  }
};

namespace {

void installForkHandlers() {
  if (g_forkHandlersSet.exchange(true)) return;
  ::pthread_atfork(&RegistryFork::prepare, &RegistryFork::parent, &RegistryFork::child);
}

// Runs at dlclose and at process exit after every exit handler.
__attribute__((destructor)) void closeBusAtUnload() {
  const std::uint32_t before = g_calls.fetch_or(kClosed, std::memory_order_acq_rel);
  if ((before & ~kClosed) != 0) return;  // calls in flight keep it to the end
  delete g_registry.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

CallScope::CallScope() {
  ++t_callDepth;
  if ((g_calls.fetch_add(1, std::memory_order_acq_rel) & kClosed) != 0) return;
  registry_ = g_registry.load(std::memory_order_acquire);
  if (registry_ != nullptr) return;
  installForkHandlers();
  auto* fresh = new (std::nothrow) Registry;
  if (fresh == nullptr) return;
  Registry* expected = nullptr;
  if (g_registry.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    registry_ = fresh;
  } else {
    delete fresh;
    registry_ = expected;
  }
}

CallScope::~CallScope() {
  g_calls.fetch_sub(1, std::memory_order_acq_rel);
  --t_callDepth;
}

std::shared_ptr<const BusEndpoint> Registry::endpoint(std::string_view text) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (endpoint_ && endpointText_ == text) return endpoint_;
  }
  std::optional<BusEndpoint> parsed = parseBusEndpoint(text);
  if (!parsed) return nullptr;
  auto fresh = std::make_shared<const BusEndpoint>(std::move(*parsed));
  const std::lock_guard<std::mutex> lock(mutex_);
  endpointText_.assign(text.data(), text.size());
  endpoint_ = fresh;
  return fresh;
}

std::shared_ptr<Channel> Registry::channel(const Address& address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = channels_[address];
  if (!entry.channel) entry.channel = std::make_shared<Channel>(address, useClock_);
  entry.lastUse = tick();
  return entry.channel;
}

std::shared_ptr<Channel> Registry::kept(std::string_view route) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = routes_.find(route);
  if (found == routes_.end()) return nullptr;
  const auto channel = channels_.find(found->second.address);
  if (channel == channels_.end()) {
    routes_.erase(found);
    return nullptr;
  }
  found->second.lastUse = channel->second.lastUse = tick();
  return channel->second.channel;
}

void Registry::keep(std::string_view route, const Address& address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = routes_.find(route);
  if (found == routes_.end()) found = routes_.emplace(std::string(route), Route{address, 0}).first;
  found->second = Route{address, tick()};
  if (routes_.size() > kMaxRoutes) {
    routes_.erase(std::min_element(
        routes_.begin(), routes_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
  }
}

void Registry::prune() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t idleCount = 0;
  for (auto it = channels_.begin(); it != channels_.end();) {
    const bool inUse = it->second.channel->forEachIdle(
        [&idleCount](Connection& c) { idleCount += c.socket.open(); });
    // A channel that only this map holds has no call and can get none while
    // the lock is held.
    if (!inUse && it->second.channel.use_count() == 1) {
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  if (idleCount <= kMaxIdleConnections) return;
  // Past the bound (rare: after a burst of calls, or to many addresses):
  // the newest kMaxIdleConnections stay, unless a call takes one meanwhile.
  std::vector<std::uint64_t> uses;
  for (auto& [address, entry] : channels_) {
    entry.channel->forEachIdle([&uses](Connection& c) {
      if (c.socket.open()) uses.push_back(c.lastUse);
    });
  }
  if (uses.size() <= kMaxIdleConnections) return;
  const auto oldestKept = uses.end() - kMaxIdleConnections;
  std::nth_element(uses.begin(), oldestKept, uses.end());
  const std::uint64_t keepFrom = *oldestKept;
  for (auto& [address, entry] : channels_) {
    entry.channel->forEachIdle([keepFrom](Connection& c) {
      if (c.socket.open() && c.lastUse < keepFrom) c.socket.close();
    });
  }
}

std::size_t Registry::idleOpenConnections() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (auto& [address, entry] : channels_) {
    entry.channel->forEachIdle([&count](Connection& c) { count += c.socket.open() ? 1 : 0; });
  }
  return count;
}

}  // namespace oxilbus
