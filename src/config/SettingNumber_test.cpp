/*
 * Checks settingToU16() against a table of fixed results, a number too long for any built-in
 * integer type, and std::atoi() itself over samples of the int range, where the two must agree in
 * the low 16 bits.
 */
#include "config/SettingNumber.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace yolconfig {
namespace {

TEST(SettingNumberTest, FollowsAtoiAndKeepsTheLow16Bits) {
  // Negative values wrap: "-5" gives 65536 - 5 = 65531. Only one sign is taken, so "+-3" has no
  // digits and gives 0. 4294967297 is 65536 * 65536 + 1, hence 1.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"  7", 7},
      {"\t\n\v\f\r 9", 9},
      {"+42", 42},
      {"", 0},
      {"x", 0},
      {"-", 0},
      {"+-3", 0},
      {" - 3", 0},
      {"-5", 65531},
      {"65535", 65535},
      {"65536", 0},
      {"65537", 1},
      {"-65536", 0},
      {"2147483647", 65535},
      {"-2147483648", 0},
      // Beyond int: the low 16 bits of the full decimal value.
      {"4294967296", 0},
      {"4294967297", 1},
      {"18446744073709551617", 1},
      {"-4294967297", 65535},
      {"007", 7},
      {"1 2", 1},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(settingToU16(text), expected) << '"' << text << '"';
  }
}

TEST(SettingNumberTest, LongValueReducedModulo65536) {
  // 10^38 - 1 mod 65536, computed independently by digit folding.
  std::string nines(38, '9');
  std::uint32_t mod = 0;
  for (char c : nines) mod = (mod * 10 + static_cast<std::uint32_t>(c - '0')) % 65536;
  EXPECT_EQ(settingToU16(nines.c_str()), mod);
  // The outer modulo maps a remainder of 0 to 0 instead of 65536.
  EXPECT_EQ(settingToU16(("-" + nines).c_str()), (65536 - mod) % 65536);
}

TEST(SettingNumberTest, AgreesWithAtoiAcrossTheIntRange) {
  const long long samples[] = {0,       1,       -1,          255,        32767,     32768,
                               -32768,  -32769,  65535,       65536,      123456789, -123456789,
                               INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1};
  for (long long v : samples) {
    const std::string text = std::to_string(v);
    EXPECT_EQ(settingToU16(text.c_str()), static_cast<std::uint16_t>(std::atoi(text.c_str())))
        << text;
  }
  // The step of 62615533 gives 69 samples. `v` is a long long because the last addition passes
  // INT_MAX.
  for (long long v = INT_MIN; v <= INT_MAX; v += 7919 * 7907LL) {
    const std::string text = " " + std::to_string(v) + "z";
    EXPECT_EQ(settingToU16(text.c_str()), static_cast<std::uint16_t>(std::atoi(text.c_str())))
        << text;
  }
}

}  // namespace
}  // namespace yolconfig
