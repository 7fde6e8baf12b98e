#ifndef YOLCONFIG_TESTS_BUS_LATIN1_H_
#define YOLCONFIG_TESTS_BUS_LATIN1_H_

#include <optional>
#include <string>

namespace bustest {

// The listener's JSON text holds each octet as the character of that value;
// this turns the UTF-8 of such a text back into the octets. Nothing when a
// character lies beyond U+00FF.
inline std::optional<std::string> latin1Octets(const std::string& utf8) {
  std::string octets;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      octets.push_back(static_cast<char>(c));
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
      octets.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return octets;
}

}  // namespace bustest

#endif  // YOLCONFIG_TESTS_BUS_LATIN1_H_
