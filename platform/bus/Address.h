#ifndef OXIL_BUS_ADDRESS_H_
#define OXIL_BUS_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace oxilbus {

// One resolved TCP address. Two spellings of one address (127.1 and
// 127.0.0.1, or ::ffff:127.0.0.1) compare equal: IPv4-mapped IPv6
// addresses are kept as IPv4.
class Address {
 public:
  static Address fromSockaddr(const sockaddr* address, socklen_t length);

  int family() const { return family_; }
  // For socket() and connect().
  socklen_t sockaddrLength() const;
  void toSockaddr(sockaddr_storage& out) const;

  bool operator<(const Address& other) const;
  bool operator==(const Address& other) const;

 private:
  int family_ = AF_UNSPEC;
  std::uint16_t port_ = 0;  // host order
  std::array<std::uint8_t, 16> bytes_{};
  std::uint32_t scope_ = 0;
};

// How many addresses of one host name a call tries at most.
constexpr std::size_t kMaxAddressesPerHost = 8;

// Every TCP address of `host`:`port`, in the resolver's order, at most
// kMaxAddressesPerHost of them; none when the name does not resolve. A
// numeric host is read without asking the resolver. `resolverError`, when
// given, gets getaddrinfo()'s code when the name does not resolve (for
// gai_strerror(); EAI_NONAME from a test resolver that knows none), else 0.
std::vector<Address> resolve(const std::string& host, std::uint16_t port,
                             int* resolverError = nullptr);

// Tests replace the system resolver with their own (null restores it).
using Resolver = std::vector<Address> (*)(const std::string& host, std::uint16_t port);
void setResolverForTests(Resolver resolver);

}  // namespace oxilbus

#endif  // OXIL_BUS_ADDRESS_H_
