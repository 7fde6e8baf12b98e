#ifndef OXIL_BUS_GIOPREQUEST_H_
#define OXIL_BUS_GIOPREQUEST_H_

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "bus/Argument.h"
#include "bus/YolInvokeParam.h"

namespace oxilbus {

// Builds one GIOP 1.2 Request in the native byte order: response expected,
// the object addressed by key, `param` in the invocation service context,
// and as body each argument's marshal(), in list order, aligned to 8 from the
// start of the message. The request id is 0 until setRequestId().
// Nothing when an argument is null, a marshal() returns false, or the
// message would outgrow GIOP's 32-bit size field.
std::optional<std::vector<std::uint8_t>> buildRequest(const std::string& objectKey,
                                                      const std::string& operation,
                                                      const YolInvokeParam& param,
                                                      const std::list<OxilCdr::Argument*>& args);

// Sets the request id of a message that buildRequest() made.
void setRequestId(std::vector<std::uint8_t>& message, std::uint32_t id);

}  // namespace oxilbus

#endif  // OXIL_BUS_GIOPREQUEST_H_
