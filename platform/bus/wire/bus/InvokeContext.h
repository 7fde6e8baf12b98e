#ifndef OXIL_BUS_INVOKECONTEXT_H_
#define OXIL_BUS_INVOKECONTEXT_H_

#include <cstdint>

// The GIOP service context in which a bus request carries its
// YolInvokeParam, so that a peer can read it.
//
// context_data is a CDR encapsulation: one octet byte order (1 = little
// endian), then param1 to param6 as CDR longs, then param7 as an octet;
// 29 octets in all.
namespace oxilbus::invokecontext {
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::uint32_t kId = 0x594F4C01;  // "YOL" and 1
// Frozen: the value, relied on by bus peers; the C++ name is ours.
constexpr std::uint32_t kSize = 29;
}  // namespace oxilbus::invokecontext

#endif  // OXIL_BUS_INVOKECONTEXT_H_
