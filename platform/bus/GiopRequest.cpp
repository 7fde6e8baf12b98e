/*
 * Lays out GIOP 1.2 requests in the machine's own byte order and patches the fields that are known
 * late. GiopRequest::build() writes everything into one CDR stream with zeros for size and request
 * id, then stores the size once the length is known; setRequestId() fills in the id afterwards.
 * The finished stream is either handed out as pieces for a gathered send or copied flat. A locate
 * request has so few fields that it is assembled by offset in a plain vector.
 */
#include "GiopRequest.h"

#include <cstring>
#include <limits>

#include "Giop.h"
#include "bus/InvokeContext.h"

namespace oxilbus {
namespace {

// 1 on a little-endian machine and 0 on a big-endian one. It marks the byte order of the message
// in the flags octet and of the service context in its first octet.
constexpr ACE_CDR::Octet kNativeOrder = ACE_CDR_BYTE_ORDER;

// The record as a CDR encapsulation, aligned from its own first octet: byte
// order, 3 octets of padding, param1..param6, param7.
bool writeInvokeContext(ACE_OutputCDR& out, const YolInvokeParam& param) {
  static_assert(oxilbus::invokecontext::kSize == 4 + 6 * 4 + 1, "the context's layout");
  // The initialiser zeroes the rest of the array. The six longs take octets 4 to 27 and param7
  // takes 28, which makes 29 in all.
  ACE_CDR::Octet data[oxilbus::invokecontext::kSize] = {kNativeOrder, 0, 0, 0};
  const std::int32_t longs[6] = {param.param1, param.param2, param.param3,
                                 param.param4, param.param5, param.param6};
  std::memcpy(data + 4, longs, sizeof longs);
  data[28] = param.param7;
  // The results of these writes are not tested one by one: a failed write clears the stream's good
  // bit, which build() checks at the end.
  out.write_ulong(1);  // one service context
  out.write_ulong(oxilbus::invokecontext::kId);
  out.write_ulong(oxilbus::invokecontext::kSize);
  // Written as octets so that the outer stream adds no padding inside the record, whose alignment
  // counts from its own start.
  return out.write_octet_array(data, sizeof data);
}

// Copies octet by octet, so `at` need not be aligned. No swapping is needed because the message
// declares the native order.
void storeNative(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

bool GiopRequest::build(const std::string& objectKey, const std::string& operation,
                        const YolInvokeParam& param, const std::list<OxilCdr::Argument*>& args) {
  // One stream from the first header octet on, so that ACE's alignment is
  // relative to the message start as GIOP requires.
  const ACE_CDR::Octet header[] = {'G',
                                   'I',
                                   'O',
                                   'P',
                                   giop::kMajor,
                                   giop::kMinor,
                                   kNativeOrder ? giop::kFlagLittleEndian : ACE_CDR::Octet{0},
                                   giop::kRequest};
  // Call build() once per object: it appends to the stream and never resets it.
  out_.write_octet_array(header, sizeof header);
  out_.write_ulong(0);  // message size, set below
  out_.write_ulong(0);  // request id, set by setRequestId()
  out_.write_octet(giop::kResponseExpected);
  const ACE_CDR::Octet reserved[3] = {0, 0, 0};
  out_.write_octet_array(reserved, sizeof reserved);
  // The discriminator takes octets 20 and 21. The key length after it is a ulong, so the stream
  // pads to 24.
  out_.write_short(giop::kKeyAddr);
  // The length is a 32-bit field, so a longer key has to be refused before the casts below would
  // cut it.
  if (objectKey.size() > std::numeric_limits<ACE_CDR::ULong>::max()) return false;
  out_.write_ulong(static_cast<ACE_CDR::ULong>(objectKey.size()));
  out_.write_octet_array(reinterpret_cast<const ACE_CDR::Octet*>(objectKey.data()),
                         static_cast<ACE_CDR::ULong>(objectKey.size()));
  out_.write_string(operation);
  if (!writeInvokeContext(out_, param)) return false;
  // The header and the request id must sit in the first block for the
  // setters below.
  if (out_.begin()->length() < giop::kRequestIdOffset + 4) return false;
  // GIOP 1.2 starts a body on an 8-octet boundary, but without arguments there is no body and the
  // message must end with the service context, unpadded.
  if (!args.empty()) out_.align_write_ptr(ACE_CDR::MAX_ALIGNMENT);
  for (OxilCdr::Argument* arg : args) {
    // Stops at the first failure and leaves a partial message in the stream, so the object must
    // not be sent after a false return.
    if (arg == nullptr || !arg->marshal(out_)) return false;
  }
  if (!out_.good_bit()) return false;

  const std::size_t total = out_.total_length();
  // The size field leaves out the header's own 12 octets. A 110-octet message stores 98.
  if (total - giop::kHeaderSize > std::numeric_limits<std::uint32_t>::max()) return false;
  storeNative(reinterpret_cast<std::uint8_t*>(out_.begin()->rd_ptr()) + giop::kSizeOffset,
              static_cast<std::uint32_t>(total - giop::kHeaderSize));
  return true;
}

void GiopRequest::setRequestId(std::uint32_t id) {
  // Overwrites four octets in place, so it can be repeated and leaves the size and the piece
  // layout unchanged. It needs a successful build() first.
  storeNative(reinterpret_cast<std::uint8_t*>(out_.begin()->rd_ptr()) + giop::kRequestIdOffset, id);
}

std::size_t GiopRequest::pieceCount() const {
  std::size_t count = 0;
  for (const ACE_Message_Block* block = out_.begin(); block != nullptr; block = block->cont()) {
    // Empty blocks are skipped here and in pieces() by the same test. The two must agree, since
    // the caller sizes its array by this count.
    count += block->length() > 0 ? 1 : 0;
  }
  return count;
}

void GiopRequest::pieces(iovec* out) const {
  for (const ACE_Message_Block* block = out_.begin(); block != nullptr; block = block->cont()) {
    // The entries point into the stream's own blocks, so they hold only while this object lives
    // and nothing more is written to it.
    if (block->length() > 0) *out++ = {block->rd_ptr(), block->length()};
  }
}

std::vector<std::uint8_t> GiopRequest::flattened() const {
  std::vector<std::uint8_t> message;
  message.reserve(out_.total_length());
  for (const ACE_Message_Block* block = out_.begin(); block != nullptr; block = block->cont()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(block->rd_ptr());
    message.insert(message.end(), data, data + block->length());
  }
  return message;
}

std::optional<std::vector<std::uint8_t>> buildRequest(const std::string& objectKey,
                                                      const std::string& operation,
                                                      const YolInvokeParam& param,
                                                      const std::list<OxilCdr::Argument*>& args) {
  GiopRequest request;
  // The stream dies with `request`, hence the copy on return. The id in that copy is still 0.
  if (!request.build(objectKey, operation, param, args)) return std::nullopt;
  return request.flattened();
}

std::vector<std::uint8_t> buildLocateRequest(const std::string& objectKey, std::uint32_t id) {
  // request id, the target's discriminator and padding, the key's length,
  // the key: aligned from the message start without a stream.
  const std::size_t body = 4 + 4 + 4 + objectKey.size();
  std::vector<std::uint8_t> message = {'G',
                                       'I',
                                       'O',
                                       'P',
                                       giop::kMajor,
                                       giop::kMinor,
                                       kNativeOrder ? giop::kFlagLittleEndian : std::uint8_t{0},
                                       giop::kLocateRequest};
  // Zero-fills the new octets, which gives the 2 padding octets after the discriminator their
  // value. For the key "YolBus" the body is 18 and the message 30 octets.
  message.resize(giop::kHeaderSize + body);
  storeNative(message.data() + giop::kSizeOffset, static_cast<std::uint32_t>(body));
  storeNative(message.data() + giop::kRequestIdOffset, id);
  const std::int16_t target = giop::kKeyAddr;
  // Offset 16 and not 20 as in a request, because a locate request has no response flags between
  // the id and the target.
  std::memcpy(message.data() + 16, &target, sizeof target);
  storeNative(message.data() + 20, static_cast<std::uint32_t>(objectKey.size()));
  std::memcpy(message.data() + 24, objectKey.data(), objectKey.size());
  return message;
}

void setRequestId(std::vector<std::uint8_t>& message, std::uint32_t id) {
  // The message must already hold a full header and id, as the length is not checked here. The id
  // has the same offset in a locate request.
  storeNative(message.data() + giop::kRequestIdOffset, id);
}

}  // namespace oxilbus
