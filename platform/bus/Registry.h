#ifndef OXIL_BUS_REGISTRY_H_
#define OXIL_BUS_REGISTRY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Address.h"
#include "Channel.h"
#include "bus/BusEndpoint.h"

namespace oxilbus {

// At most this many connections, of all addresses together, stay open
// while no call uses them; beyond that the least recently used is closed
// first.
constexpr std::size_t kMaxIdleConnections = 4;
// At most this many endpoints remember which of their addresses answered.
constexpr std::size_t kMaxRoutes = 16;

// The process's bus connections, a few per resolved address, and for each
// endpoint the address whose connections it keeps. Safe from any thread;
// the locks are held for bookkeeping only, never across I/O.
class Registry {
 public:
  Registry() = default;
  ~Registry() = default;  // closes every connection
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The endpoint that `text` names, parsed once while it stays the one in
  // use; null when it is malformed.
  std::shared_ptr<const BusEndpoint> endpoint(std::string_view text);

  // The channel of `address`, made on first use.
  std::shared_ptr<Channel> channel(const Address& address);
  // The channel that `route` keeps, if it still exists.
  std::shared_ptr<Channel> kept(std::string_view route);
  void keep(std::string_view route, const Address& address);
  // Closes the idle connections beyond the idle bound, the least recently
  // used first, and forgets channels that have no connection and no call.
  // Called after each call.
  void prune();

  std::uint32_t nextRequestId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // How many connections are open and held by no call (for tests).
  std::size_t idleOpenConnections();

 private:
  friend class RegistryFork;
  struct Entry {
    std::shared_ptr<Channel> channel;
    std::uint64_t lastUse;
  };
  struct Route {
    Address address;
    std::uint64_t lastUse;
  };
  std::uint64_t tick() { return useClock_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::mutex mutex_;
  std::map<Address, Entry> channels_;
  std::map<std::string, Route, std::less<>> routes_;
  // Dates channels, routes and connections alike; channels tick it unlocked.
  std::atomic<std::uint64_t> useClock_{0};
  std::string endpointText_;
  std::shared_ptr<const BusEndpoint> endpoint_;
  std::atomic<std::uint32_t> nextId_{1};
  Registry* abandonedNext_ = nullptr;  // forks leave the parent's registries behind
};

// One call's hold on the process's registry, made on first use. Once the
// library is being unloaded (or the process is past its exit handlers),
// registry() is null and the call must fail; the registry is released then
// only when no call holds it, and otherwise left to the end of the process.
// After fork() the child starts with a registry of its own: the parent's
// connections are closed in the child without a word and never used there.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  Registry* registry() const { return registry_; }

 private:
  Registry* registry_ = nullptr;
};

}  // namespace oxilbus

#endif  // OXIL_BUS_REGISTRY_H_
