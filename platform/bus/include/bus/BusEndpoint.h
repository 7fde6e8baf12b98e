#ifndef OXIL_BUS_BUSENDPOINT_H_
#define OXIL_BUS_BUSENDPOINT_H_

// Where bus requests go: YOL_BUS_ENDPOINT's value read exactly as
// YolCdr::invoke reads it, for tools that must judge or show it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/export.h"

namespace oxilbus {

// Frozen: the value, relied on by the platform's callers, who set the
// variable; the C++ name is ours.
constexpr char kBusEndpointVariable[] = "YOL_BUS_ENDPOINT";

constexpr std::uint16_t kDefaultBusPort = 2809;  // IIOP's registered port

// The accepted form, as failure reasons name it.
constexpr char kBusEndpointForm[] = "corbaloc::HOST[:PORT][,:HOST[:PORT]...]/KEY";

// One IIOP address of the list.
struct BusAddress {
  std::string host;  // a name, or a numeric address (IPv6 without brackets)
  std::uint16_t port = kDefaultBusPort;
};

// "HOST:PORT", an IPv6 address in brackets: how the bus and its tools show
// an address.
inline std::string shownAddress(const BusAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

struct BusEndpoint {
  std::vector<BusAddress> addresses;  // in the order a call tries them; never empty
  std::string objectKey;              // octets, %-escapes resolved; never empty
};

// Reads a corbaloc URL with one or more IIOP addresses:
//   corbaloc:ADDRESS[,ADDRESS...]/KEY   where ADDRESS is [iiop]:[1.N@]HOST[:PORT]
// HOST is a name or IPv4 address (letters, digits, '.', '-', '_') or an IPv6
// address in brackets; PORT is 1..65535 and defaults to 2809; the GIOP
// version prefix 1.N@ is accepted and ignored (the bus speaks 1.2); KEY is not
// empty and may hold %HH escapes. Anything else (other protocols such as rir:
// or ssliop:, stray characters, an empty address) gives nothing, and
// `reason`, when given, gets one line that says what is wrong and ends with
// the expected form. Pure: no I/O, no name resolution.
OXIL_BUS_API std::optional<BusEndpoint> parseBusEndpoint(std::string_view text,
                                                         std::string* reason = nullptr);

}  // namespace oxilbus

#endif  // OXIL_BUS_BUSENDPOINT_H_
