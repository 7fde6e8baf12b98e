// The number helper against an independent reading of the same text:
// strtoll where atoi is defined, and beyond the int range the low 16 bits of
// the full value, which only its last 16 digits decide (10^16 is a multiple
// of 2^16).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/SettingNumber.h"

namespace {

std::uint16_t expected(const std::string& text) {
  const char* p = text.c_str();
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(p, &end, 10);
  if (errno == 0 && value >= INT_MIN && value <= INT_MAX) {
    return static_cast<std::uint16_t>(static_cast<int>(value));
  }
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  const std::string last(p - digits > 16 ? p - 16 : digits, p);
  const unsigned long long low = std::strtoull(last.c_str(), nullptr, 10) % 65536;
  return static_cast<std::uint16_t>(negative ? (65536 - low) % 65536 : low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The helper reads a C string, so the text ends at its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cText(text.c_str());
  const std::uint16_t got = yolconfig::settingToU16(cText.c_str());
  const std::uint16_t want = expected(cText);
  if (got != want) {
    std::fprintf(stderr, "settingToU16(\"%s\") = %u, expected %u\n", cText.c_str(), got, want);
    std::abort();
  }
  return 0;
}
