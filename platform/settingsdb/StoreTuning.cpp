#include "settingsdb/StoreTuning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace oxilsettingsdb {

std::chrono::seconds pgTimeoutFrom(const char* text, bool* malformed) {
  if (malformed != nullptr) *malformed = false;
  const std::chrono::seconds fallback(kDefaultPgTimeoutSeconds);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < kMinPgTimeoutSeconds ||
      seconds > kMaxPgTimeoutSeconds) {
    if (malformed != nullptr) *malformed = true;
    return fallback;
  }
  return std::chrono::seconds(seconds);
}

Freshness freshnessFrom(const char* text, bool* malformed) {
  if (malformed != nullptr) *malformed = false;
  if (text != nullptr && std::strcmp(text, "strict") == 0) return Freshness::kStrict;
  if (text != nullptr && *text != '\0' && std::strcmp(text, "eventual") != 0 &&
      malformed != nullptr) {
    *malformed = true;
  }
  return Freshness::kEventual;
}

}  // namespace oxilsettingsdb
