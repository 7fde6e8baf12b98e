#include "Endpoint.h"

#include <cctype>

namespace oxilbus {
namespace {

constexpr std::string_view kScheme = "corbaloc:";
constexpr std::uint16_t kDefaultIiopPort = 2809;

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool isIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips an optional "1.N@" version; corbaloc allows it, we always speak 1.2.
void skipVersion(std::string_view& rest) {
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return;
  const std::string_view version = rest.substr(0, at);
  if (version.size() == 3 && version[0] == '1' && version[1] == '.' &&
      std::isdigit(static_cast<unsigned char>(version[2]))) {
    rest.remove_prefix(at + 1);
  }
}

bool parsePort(std::string_view text, std::uint16_t& port) {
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

bool unescapeKey(std::string_view text, std::string& key) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      key.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    } else {
      key.push_back(c);
    }
  }
  return !key.empty();
}

}  // namespace

std::optional<Endpoint> parseCorbaloc(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (rest.substr(0, 5) == "iiop:") {
    rest.remove_prefix(5);
  } else if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
  } else {
    return std::nullopt;
  }

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view address = rest.substr(0, slash);
  const std::string_view keyText = rest.substr(slash + 1);
  skipVersion(address);

  Endpoint endpoint;
  std::string_view portText;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view v6 = address.substr(1, close - 1);
    for (char c : v6) {
      if (!isIpv6Char(c)) return std::nullopt;
    }
    endpoint.host = std::string(v6);
    address.remove_prefix(close + 1);
    if (!address.empty()) {
      if (address[0] != ':') return std::nullopt;
      portText = address.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = address.find(':');
    const std::string_view host = address.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!isHostNameChar(c)) return std::nullopt;
    }
    endpoint.host = std::string(host);
    if (colon != std::string_view::npos) {
      portText = address.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  endpoint.port = kDefaultIiopPort;
  if (!portText.empty() && !parsePort(portText, endpoint.port)) return std::nullopt;
  if (!unescapeKey(keyText, endpoint.objectKey)) return std::nullopt;
  return endpoint;
}

}  // namespace oxilbus
