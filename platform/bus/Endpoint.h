#ifndef OXIL_BUS_ENDPOINT_H_
#define OXIL_BUS_ENDPOINT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxilbus {

// Where a request goes: one IIOP address and the object key there.
struct Endpoint {
  std::string host;  // a name, or a numeric address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string objectKey;  // octets, %-escapes resolved
};

// Reads a corbaloc URL with one IIOP address:
//   corbaloc:[iiop]:[1.N@]HOST[:PORT]/KEY
// HOST is a name or IPv4 address (letters, digits, '.', '-', '_') or an IPv6
// address in brackets; PORT is 1..65535 and defaults to 2809; KEY is not
// empty and may hold %HH escapes. Anything else (other protocols, several
// addresses, stray characters) gives nothing.
std::optional<Endpoint> parseCorbaloc(std::string_view url);

}  // namespace oxilbus

#endif  // OXIL_BUS_ENDPOINT_H_
