#ifndef YOLCONFIG_CONFIG_SETTINGNUMBER_H_
#define YOLCONFIG_CONFIG_SETTINGNUMBER_H_

#include <cstdint>

namespace yolconfig {

// The 16-bit value of a setting's decimal text, by atoi's rules: leading
// white space (as isspace() sees it) skipped, one optional sign, digits up to
// the first non-digit, no digits giving 0. Where atoi is defined the result
// is the low 16 bits of atoi's int; beyond the int range it is the low 16
// bits of the full decimal value. Never fails, never overflows.
std::uint16_t settingToU16(const char* text);

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_SETTINGNUMBER_H_
