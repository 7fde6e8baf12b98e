#include "config/SettingNumber.h"

#include <cctype>

namespace yolconfig {

std::uint16_t settingToU16(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // No locale counts a digit as white space, so digits need not ask.
  while (!(*p >= '0' && *p <= '9') && std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Arithmetic modulo 2^16 all the way: the low 16 bits of the full value,
  // whatever its length, and no signed overflow.
  std::uint32_t low = 0;
  for (; *p >= '0' && *p <= '9'; ++p) low = (low * 10u + (*p - '0')) & 0xFFFFu;
  if (negative) low = (0x10000u - low) & 0xFFFFu;
  return static_cast<std::uint16_t>(low);
}

}  // namespace yolconfig
