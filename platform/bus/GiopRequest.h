#ifndef OXIL_BUS_GIOPREQUEST_H_
#define OXIL_BUS_GIOPREQUEST_H_

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "bus/Argument.h"
#include "bus/YolInvokeParam.h"
#include "tao/CDR.h"

namespace oxilbus {

// One GIOP 1.2 Request in the native byte order: response expected, the
// object addressed by key, the invocation record in its service context,
// and as body each argument's marshal(), in list order, aligned to 8 from
// the start of the message. The arguments write straight into the stream
// that is sent, so a message's text is copied once, by its marshal().
class GiopRequest {
 public:
  GiopRequest() : out_(initial_, sizeof initial_) {}
  GiopRequest(const GiopRequest&) = delete;
  GiopRequest& operator=(const GiopRequest&) = delete;

  // False when an argument is null, a marshal() returns false, or the
  // message would outgrow GIOP's 32-bit size field.
  bool build(const std::string& objectKey, const std::string& operation,
             const YolInvokeParam& param, const std::list<OxilCdr::Argument*>& args);

  // The request id is 0 until set.
  void setRequestId(std::uint32_t id);

  // The message's octets as the stream holds them, for one gathered send:
  // pieceCount() pieces into `out`.
  std::size_t pieceCount() const;
  void pieces(iovec* out) const;

  // A copy in one piece, for tests and tools.
  std::vector<std::uint8_t> flattened() const;

 private:
  // Room for an ordinary message, so that it needs no buffer from the heap.
  alignas(ACE_CDR::MAX_ALIGNMENT) char initial_[1024];
  TAO_OutputCDR out_;
};

// The same message, copied into one buffer.
std::optional<std::vector<std::uint8_t>> buildRequest(const std::string& objectKey,
                                                      const std::string& operation,
                                                      const YolInvokeParam& param,
                                                      const std::list<OxilCdr::Argument*>& args);

// A GIOP 1.2 LocateRequest for the object `objectKey` (addressed by key), in
// the native byte order.
std::vector<std::uint8_t> buildLocateRequest(const std::string& objectKey, std::uint32_t id);

// Sets the request id of a message that buildRequest() made.
void setRequestId(std::vector<std::uint8_t>& message, std::uint32_t id);

}  // namespace oxilbus

#endif  // OXIL_BUS_GIOPREQUEST_H_
