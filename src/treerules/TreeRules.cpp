/*
 * Decides by comparing bytes whether a name or path fits the tree's rules; it keeps no state and
 * allocates nothing.
 */
#include "treerules/TreeRules.h"

#include <cstring>

namespace yolconfig {
namespace {

template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool isReservedName(std::string_view name) {
  return is(name, "svcmgr") || is(name, "sac") || is(name, "services") || is(name, "locale");
}

bool isServicePath(std::string_view path) {
  if (startsWith(path, kLookupServicesPath)) return true;
  // An empty path fails the prefix test first, so back() has a character to read.
  if (!startsWith(path, "/oxil/") || path.back() != '/') return false;
  // The first "/sac/" after "/oxil/" leaves the most room for the final '/'.
  const std::size_t sac = path.find("/sac/", 6);
  // "/oxil/a/sac/b/" passes with 12 <= 13; "/oxil/a/sac/" fails with 12 <= 11, since one '/'
  // cannot close both parts.
  return sac != std::string_view::npos && sac + 5 <= path.size() - 1;
}

bool isLookupName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("&&&") == std::string_view::npos && name.find("@@@") == std::string_view::npos;
}

}  // namespace yolconfig
