#include "GiopRequest.h"

#include <cstring>
#include <limits>

#include "Giop.h"
#include "bus/InvokeContext.h"
#include "tao/CDR.h"

namespace oxilbus {
namespace {

constexpr ACE_CDR::Octet kNativeOrder = ACE_CDR_BYTE_ORDER;

// The record as a CDR encapsulation, aligned from its own first octet.
bool writeInvokeContext(ACE_OutputCDR& out, const YolInvokeParam& param) {
  ACE_OutputCDR encapsulation(YolInvokeContext::kSize + 8);
  encapsulation.write_octet(kNativeOrder);
  encapsulation.write_long(param.param1);
  encapsulation.write_long(param.param2);
  encapsulation.write_long(param.param3);
  encapsulation.write_long(param.param4);
  encapsulation.write_long(param.param5);
  encapsulation.write_long(param.param6);
  encapsulation.write_octet(param.param7);
  if (!encapsulation.good_bit() || encapsulation.total_length() != YolInvokeContext::kSize) {
    return false;
  }
  out.write_ulong(1);  // one service context
  out.write_ulong(YolInvokeContext::kId);
  out.write_ulong(YolInvokeContext::kSize);
  return out.write_octet_array_mb(encapsulation.begin());
}

void storeNative(std::vector<std::uint8_t>& message, std::size_t offset, std::uint32_t value) {
  std::memcpy(message.data() + offset, &value, sizeof value);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> buildRequest(const std::string& objectKey,
                                                      const std::string& operation,
                                                      const YolInvokeParam& param,
                                                      const std::list<OxilCdr::Argument*>& args) {
  // One stream from the first header octet on, so that ACE's alignment is
  // relative to the message start as GIOP requires.
  TAO_OutputCDR out;
  const ACE_CDR::Octet header[] = {'G',
                                   'I',
                                   'O',
                                   'P',
                                   giop::kMajor,
                                   giop::kMinor,
                                   kNativeOrder ? giop::kFlagLittleEndian : ACE_CDR::Octet{0},
                                   giop::kRequest};
  out.write_octet_array(header, sizeof header);
  out.write_ulong(0);  // message size, set below
  out.write_ulong(0);  // request id, set by setRequestId()
  out.write_octet(giop::kResponseExpected);
  const ACE_CDR::Octet reserved[3] = {0, 0, 0};
  out.write_octet_array(reserved, sizeof reserved);
  out.write_short(giop::kKeyAddr);
  if (objectKey.size() > std::numeric_limits<ACE_CDR::ULong>::max()) return std::nullopt;
  out.write_ulong(static_cast<ACE_CDR::ULong>(objectKey.size()));
  out.write_octet_array(reinterpret_cast<const ACE_CDR::Octet*>(objectKey.data()),
                        static_cast<ACE_CDR::ULong>(objectKey.size()));
  out.write_string(operation);
  if (!writeInvokeContext(out, param)) return std::nullopt;
  if (!args.empty()) out.align_write_ptr(ACE_CDR::MAX_ALIGNMENT);
  for (OxilCdr::Argument* arg : args) {
    if (arg == nullptr || !arg->marshal(out)) return std::nullopt;
  }
  if (!out.good_bit()) return std::nullopt;

  const std::size_t total = out.total_length();
  if (total - giop::kHeaderSize > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::vector<std::uint8_t> message;
  message.reserve(total);
  for (const ACE_Message_Block* block = out.begin(); block != nullptr; block = block->cont()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(block->rd_ptr());
    message.insert(message.end(), data, data + block->length());
  }
  storeNative(message, giop::kSizeOffset, static_cast<std::uint32_t>(total - giop::kHeaderSize));
  return message;
}

void setRequestId(std::vector<std::uint8_t>& message, std::uint32_t id) {
  storeNative(message, giop::kRequestIdOffset, id);
}

}  // namespace oxilbus
