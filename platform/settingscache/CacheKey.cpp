/*
 * Splits a lookup key at the first opening marker and the first closing marker after it, and joins
 * the parts back into a group path. The parsed parts point into the caller's key, so the key must
 * outlive them.
 */
#include "CacheKey.h"

namespace oxilsettingscache {
namespace {

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

CacheKey parseCacheKey(std::string_view key) {
  if (key.empty()) return {};
  const std::size_t open = key.find(kFunctionOpen);
  if (open == std::string_view::npos) return {CacheKey::Form::kGroup, key, {}};

  const std::string_view base = key.substr(0, open);
  const std::string_view rest = key.substr(open + kFunctionOpen.size());
  const std::size_t close = rest.find(kFunctionClose);
  if (close == std::string_view::npos) return {};
  if (rest.substr(0, close) != kServiceInfoFunction) return {};
  std::string_view name = rest.substr(close + kFunctionClose.size());
  if (name.empty() || name.back() != '/') return {};
  name.remove_suffix(1);
  // One group, named literally: no path inside the name, and no second
  // marker anywhere that could make the key read another way.
  if (name.empty() || holds(name, "/")) return {};
  if (holds(name, kFunctionOpen) || holds(name, kFunctionClose)) return {};
  // The base needs a check only for a closing marker: `open` is the first opening one, so none
  // stands before it.
  if (holds(base, kFunctionClose)) return {};
  return {CacheKey::Form::kServiceInfo, base, name};
}

std::string serviceGroupPath(const CacheKey& key) {
  std::string path;
  path.reserve(key.base.size() + key.name.size() + 1);
  path.append(key.base).append(key.name).push_back('/');
  return path;
}

}  // namespace oxilsettingscache
