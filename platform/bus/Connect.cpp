/*
 * Probes whether a connection to a host and port can be opened: the name is resolved, then its
 * addresses are tried in order until one connects. `reason` is written only on failure, and the
 * last address tried decides its text.
 */
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Address.h"
#include "Socket.h"
#include "bus/BusConnect.h"

namespace oxilbus {

bool connects(const BusAddress& address, std::chrono::milliseconds timeout, std::string& reason) {
  int resolverError = 0;
  const std::vector<Address> resolved = resolve(address.host, address.port, &resolverError);
  if (resolverError != 0) {
    reason = std::string("cannot resolve the host: ") + ::gai_strerror(resolverError);
    return false;
  }
  // snprintf, not std::to_string(long): that one would add libstdc++'s
  // unique digit table for long to what the library exports.
  char waited[32];
  std::snprintf(waited, sizeof waited, "no answer within %lld ms",
                static_cast<long long>(timeout.count()));
  std::string why = "no address";
  for (const Address& a : resolved) {
    Socket socket;
    int error = 0;
    // The deadline is taken afresh for each address, so a host with three silent addresses can
    // take three times `timeout`.
    const IoResult result = socket.connect(a, Clock::now() + timeout, &error);
    if (result == IoResult::kOk) return true;
    why = result == IoResult::kTimeout ? waited : std::strerror(error);
  }
  reason = why;
  return false;
}

}  // namespace oxilbus
