#ifndef OXIL_BUS_TCPACKS_H_
#define OXIL_BUS_TCPACKS_H_

#include <cstdint>
#include <optional>

namespace oxilbus {

// How many octets of ours the peer's TCP has acknowledged on the connected
// socket `fd` (the kernel's count, which includes the SYN); nothing when the
// kernel does not say.
std::optional<std::uint64_t> bytesAcknowledged(int fd);

}  // namespace oxilbus

#endif  // OXIL_BUS_TCPACKS_H_
