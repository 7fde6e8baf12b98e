// The bus stand-in's reply parser on any bytes: it must judge every input
// without reading outside it, and agree with its own header reading. The
// first four octets choose the request id the reply is judged against.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GiopReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t requestId = 0;
  if (size >= 4) {
    std::memcpy(&requestId, data, 4);
    data += 4;
    size -= 4;
  }
  // An exact-size copy, so that any read past the end is caught.
  const std::vector<std::uint8_t> message(data, data + size);
  const oxilbus::ReplyCheck check = oxilbus::parseReply(message.data(), message.size(), requestId);

  constexpr std::size_t kHeader = 12;
  if (message.size() >= kHeader) {
    const std::vector<std::uint8_t> header(message.begin(), message.begin() + kHeader);
    const std::optional<std::uint32_t> body = oxilbus::replyBodySize(header.data(), header.size());
    const bool accepted = check.verdict == oxilbus::ReplyVerdict::kNoException ||
                          check.verdict == oxilbus::ReplyVerdict::kUserException ||
                          check.verdict == oxilbus::ReplyVerdict::kSystemException;
    // A reply judged sound must be exactly as long as its header says.
    if (accepted && (!body || *body != message.size() - kHeader)) {
      std::fprintf(stderr, "accepted a reply whose header declares another size\n");
      std::abort();
    }
    if (body && *body > oxilbus::kMaxReplyBodySize) std::abort();
  } else if (check.verdict != oxilbus::ReplyVerdict::kTruncated &&
             check.verdict != oxilbus::ReplyVerdict::kBadMagic) {
    std::fprintf(stderr, "a message shorter than a header was not refused as such\n");
    std::abort();
  }
  return 0;
}
