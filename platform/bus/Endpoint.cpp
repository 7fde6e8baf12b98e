/*
 * Turns a corbaloc URL into a list of addresses and an object key, or into one line that says what
 * is wrong. The text is cut at the first '/', the part before it is cut at its commas, and the
 * pieces are judged from left to right. The helpers for a piece return their problem as text,
 * empty for none, and the caller adds which address it was. The first problem ends the parse, so a
 * partly filled endpoint never gets out.
 */
#include <cctype>

#include "bus/BusEndpoint.h"

namespace oxilbus {
namespace {

// Compared octet by octet, so "CORBALOC:" is refused.
constexpr std::string_view kScheme = "corbaloc:";
constexpr char kBracketHint[] = " (an IPv6 address goes in brackets: [::1]:2809)";

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Tests single characters, not the shape of the address. '%' is not among them, so an address with
// a zone such as fe80::1%eth0 is refused.
bool isIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` quoted for a one-line reason: control and 8-bit octets as \xHH.
std::string quoted(std::string_view text) {
  // A quote or backslash in the text is escaped too (a quote becomes \x22), so the closing quote
  // stays unambiguous.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because a negative char would pass for a control octet and give a negative index
    // into kHex.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Decimal digits only, without sign or blanks; `port` is left alone on failure.
bool parsePort(std::string_view text, std::uint16_t& port) {
  // Five digits reach at most 99999, so `value` cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Empty when fine, else what is wrong with the key.
std::string unescapeKey(std::string_view text, std::string& key) {
  if (text.empty()) return "the object key after '/' is empty";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "bad%2" the '%' is at 3 and 3 + 2 is not below
      // the size 5, so neither is read.
      const bool complete = i + 2 < text.size();
      const int high = complete ? hexValue(text[i + 1]) : -1;
      const int low = complete ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return "the object key has a '%' not followed by two hex digits";
      }
      // %2F gives 2 * 16 + 15 = 47, a '/'. The result is not checked again, so %00 or %20 can put
      // octets into the key that are refused when written raw.
      key.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return "the object key holds a blank, control or 8-bit octet (write it as %HH)";
    } else {
      key.push_back(c);
    }
  }
  return {};
}

// One ADDRESS of the list; empty when fine, else what is wrong with it.
std::string parseAddress(std::string_view text, BusAddress& address) {
  std::string_view rest = text;
  if (rest.substr(0, 5) == "iiop:") {
    rest.remove_prefix(5);
  } else if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
  } else if (rest.empty()) {
    return "is empty";
  } else {
    return "does not start with ':' or \"iiop:\" (the only protocol the bus speaks)";
  }
  // The version has to go before the host is read. It is checked and then dropped: nothing of it
  // is kept in `address`.
  const std::size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    const std::string_view version = rest.substr(0, at);
    if (version.size() != 3 || version[0] != '1' || version[1] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[2]))) {
      return "has GIOP version " + quoted(version) + " (only 1.N@ is accepted)";
    }
    rest.remove_prefix(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled first because the colons inside them belong to the address; only a ':'
  // right after the ']' starts a port.
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "has an IPv6 address without its ']'";
    const std::string_view v6 = rest.substr(1, close - 1);
    if (v6.empty()) return "has an empty IPv6 address";
    for (char c : v6) {
      if (!isIpv6Char(c)) return "has a bad IPv6 address " + quoted(v6);
    }
    address.host = std::string(v6);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "has " + quoted(rest) + " after its IPv6 address";
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    // A second colon makes the split between host and port ambiguous: fe80::1:2809 could end in a
    // port or in one more group. It is refused, not guessed.
    const bool colons =
        colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos;
    // Tested before `colons`, so "::1", whose first colon leaves an empty host, is reported as
    // having no host, with the bracket hint.
    if (host.empty()) {
      return colon != std::string_view::npos ? std::string("has no host") + kBracketHint
                                             : "has no host";
    }
    if (colons)
      return "has " + quoted(rest) + ", a bare IPv6 address or a stray ':'" + kBracketHint;
    for (char c : host) {
      if (!isHostNameChar(c)) return "has a bad host " + quoted(host);
    }
    address.host = std::string(host);
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      hasPort = true;
    }
  }
  // The default goes in first and parsePort overwrites it. `hasPort` tells "h" (default port) from
  // "h:" (an empty port, refused).
  address.port = kDefaultBusPort;
  if (hasPort && !parsePort(portText, address.port)) {
    return "has port " + quoted(portText) + " (a port is 1..65535)";
  }
  return {};
}

// Always returns nothing, so that callers can report and leave in one statement; a null `reason`
// just drops the text.
std::optional<BusEndpoint> fail(std::string* reason, const std::string& what) {
  if (reason != nullptr) {
    *reason = what + "; expected " + kBusEndpointForm + ", e.g. corbaloc::127.0.0.1:2809/YolBus";
  }
  return std::nullopt;
}

}  // namespace

std::optional<BusEndpoint> parseBusEndpoint(std::string_view text, std::string* reason) {
  if (text.empty()) return fail(reason, "the bus endpoint is empty");
  if (text.substr(0, kScheme.size()) != kScheme) {
    return fail(reason, "the bus endpoint " + quoted(text) + " does not start with \"corbaloc:\"");
  }
  const std::string_view rest = text.substr(kScheme.size());
  // Hosts and ports hold no '/', so the first one ends the address list.
  const std::size_t slash = rest.find('/');
  // Looking for the '/' before any ',' leaves commas and further slashes in the key alone.
  if (slash == std::string_view::npos) {
    return fail(reason,
                "the bus endpoint " + quoted(text) + " has no \"/KEY\" after its addresses");
  }
  BusEndpoint endpoint;
  std::string_view list = rest.substr(0, slash);
  // `n` counts from 1 for the message. Order and duplicates are kept as written.
  for (int n = 1;; ++n) {
    const std::size_t comma = list.find(',');
    BusAddress address;
    const std::string problem = parseAddress(list.substr(0, comma), address);
    if (!problem.empty()) {
      return fail(reason, "address " + std::to_string(n) + " " + quoted(list.substr(0, comma)) +
                              " of the bus endpoint " + problem);
    }
    endpoint.addresses.push_back(std::move(address));
    if (comma == std::string_view::npos) break;
    // After a trailing comma `list` is empty, and one more round reports that empty address: in
    // ":h:1," it is address 2.
    list.remove_prefix(comma + 1);
  }
  const std::string problem = unescapeKey(rest.substr(slash + 1), endpoint.objectKey);
  if (!problem.empty()) return fail(reason, problem);
  return endpoint;
}

}  // namespace oxilbus
