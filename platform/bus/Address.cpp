/*
 * Turns a host and port into a list of distinct addresses, and converts addresses to and from the
 * socket API's structures. resolve() passes each getaddrinfo() result through fromSockaddr(),
 * which brings it to one normal form, so that plain comparison finds repeats. The only state
 * shared between calls is the test resolver pointer, an atomic that can be swapped while other
 * threads resolve.
 */
#include "Address.h"

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <tuple>

namespace oxilbus {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

std::atomic<Resolver> g_testResolver{nullptr};

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// An unknown family, or a length too short for the family's structure, leaves the default
// AF_UNSPEC, which resolve() skips.
Address Address::fromSockaddr(const sockaddr* address, socklen_t length) {
  Address a;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    a.family_ = AF_INET;
    a.port_ = ntohs(v4->sin_port);
    std::memcpy(a.bytes_.data(), &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    a.port_ = ntohs(v6->sin6_port);
    if (std::memcmp(&v6->sin6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      a.family_ = AF_INET;
      std::memcpy(a.bytes_.data(), reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr) + 12, 4);
    } else {
      a.family_ = AF_INET6;
      std::memcpy(a.bytes_.data(), &v6->sin6_addr, 16);
      a.scope_ = v6->sin6_scope_id;
    }
  }
  return a;
}

// Any family but AF_INET, AF_UNSPEC included, counts as IPv6 here and in toSockaddr(), so the two
// agree on the structure.
socklen_t Address::sockaddrLength() const {
  return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void Address::toSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    std::memcpy(&v4->sin_addr, bytes_.data(), 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    std::memcpy(&v6->sin6_addr, bytes_.data(), 16);
    v6->sin6_scope_id = scope_;
  }
}

bool Address::operator<(const Address& other) const {
  // An IPv4 address fills 4 of the 16 bytes and the rest stay zero, so comparing the whole array
  // is exact for both families.
  return std::tie(family_, port_, bytes_, scope_) <
         std::tie(other.family_, other.port_, other.bytes_, other.scope_);
}

bool Address::operator==(const Address& other) const {
  return std::tie(family_, port_, bytes_, scope_) ==
         std::tie(other.family_, other.port_, other.bytes_, other.scope_);
}

std::vector<Address> resolve(const std::string& host, std::uint16_t port, int* resolverError) {
  if (resolverError != nullptr) *resolverError = 0;
  if (const Resolver test = g_testResolver.load(std::memory_order_acquire)) {
    // The test resolver's list is returned as it is, without the duplicate check and the limit
    // below.
    std::vector<Address> addresses = test(host, port);
    if (addresses.empty() && resolverError != nullptr) *resolverError = EAI_NONAME;
    return addresses;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo() may list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // A numeric host first, so that it never waits for the resolver.
  hints.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    found = nullptr;
    const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (failed != 0) {
      if (resolverError != nullptr) *resolverError = failed;
      return {};
    }
  }
  const AddrInfoList list(found);
  std::vector<Address> addresses;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const Address address = Address::fromSockaddr(a->ai_addr, a->ai_addrlen);
    if (address.family() == AF_UNSPEC) continue;
    bool seen = false;
    for (const Address& known : addresses) seen = seen || known == address;
    if (!seen) addresses.push_back(address);
    // The limit counts distinct addresses kept; repeats and skipped families do not use it up.
    if (addresses.size() == kMaxAddressesPerHost) break;
  }
  return addresses;
}

void setResolverForTests(Resolver resolver) {
  g_testResolver.store(resolver, std::memory_order_release);
}

}  // namespace oxilbus
