// The bus endpoint parser: any text either gives an endpoint or a reason,
// never a crash; an endpoint written back in the canonical form reads back
// the same, and that form is a fixed point.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus/BusEndpoint.h"

namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and bytes from 0x80 up are not
// in the set, so canonical() escapes them.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Joins the addresses with commas, then escapes the key byte by byte. One address with host ::1
// and port 2809 and the key "a/b" give "corbaloc::[::1]:2809/a%2Fb".
std::string canonical(const oxilbus::BusEndpoint& endpoint) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "corbaloc:";
  for (std::size_t i = 0; i < endpoint.addresses.size(); ++i) {
    const oxilbus::BusAddress& a = endpoint.addresses[i];
    text += i == 0 ? ":" : ",:";
    // A host that contains a colon needs brackets, or its colons would run into the one before the
    // port.
    text += a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    text += ":" + std::to_string(a.port);
  }
  text += "/";
  for (const char c : endpoint.objectKey) {
    // Plain char may be signed: without the cast a byte such as 0xE9 could turn negative and index
    // kHex out of bounds.
    const auto u = static_cast<unsigned char>(c);
    if (isUnreserved(u)) {
      text += c;
    } else {
      text += '%';
      text += kHex[u >> 4];
      text += kHex[u & 15];
    }
  }
  return text;
}

// The sizes are compared first, so the loop can index b by a's count. Address order counts.
bool same(const oxilbus::BusEndpoint& a, const oxilbus::BusEndpoint& b) {
  if (a.objectKey != b.objectKey || a.addresses.size() != b.addresses.size()) return false;
  for (std::size_t i = 0; i < a.addresses.size(); ++i) {
    if (a.addresses[i].host != b.addresses[i].host || a.addresses[i].port != b.addresses[i].port)
      return false;
  }
  return true;
}

// Aborting makes the fuzzer record the input as a crash. As this never returns, callers may
// dereference an optional after checking it.
[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with the length, as the input has no terminator and may hold zero bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string reason;
  const auto endpoint = oxilbus::parseBusEndpoint(text, &reason);
  if (!endpoint) {
    if (reason.empty()) fail("refused without a reason", text);
    if (reason.find('\n') != std::string::npos) fail("reason spans lines", reason);
    return 0;
  }
  if (endpoint->addresses.empty() || endpoint->objectKey.empty()) fail("empty part", text);
  for (const oxilbus::BusAddress& a : endpoint->addresses) {
    if (a.host.empty() || a.port == 0) fail("empty host or port 0", text);
  }
  const std::string written = canonical(*endpoint);
  std::string again;
  const auto reread = oxilbus::parseBusEndpoint(written, &again);
  if (!reread) fail(("canonical form refused (" + again + ")").c_str(), written);
  if (!same(*endpoint, *reread)) fail("canonical form reads otherwise", written);
  if (canonical(*reread) != written) fail("canonical form is not a fixed point", written);
  return 0;
}
