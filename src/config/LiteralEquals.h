#ifndef YOLCONFIG_CONFIG_LITERALEQUALS_H_
#define YOLCONFIG_CONFIG_LITERALEQUALS_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace yolconfig {

// Whether `text` is exactly the string literal, compared without building
// a string.
template <std::size_t N>
bool equalsLiteral(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_LITERALEQUALS_H_
