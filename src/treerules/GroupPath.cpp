#include "treerules/GroupPath.h"

namespace yolconfig {

TrailingSegment trailingSegment(std::string_view path) {
  const std::size_t n = path.size();
  if (n == 0) return {false, {}};
  if (path[n - 1] != '/') {
    // A path without its final '/' still names its last component in full.
    const std::size_t k = path.rfind('/');
    if (k == std::string_view::npos) return {false, path};
    return {true, path.substr(k + 1)};
  }
  // The '/' searched for may not be the final one, except in "/" itself.
  const std::size_t k = path.rfind('/', n >= 2 ? n - 2 : 0);
  if (k == std::string_view::npos) return {false, path.substr(0, n - 1)};
  if (k == n - 1) return {true, {}};
  return {true, path.substr(k + 1, n - k - 2)};
}

std::string_view serviceName(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t k = path.rfind('/');
  return k == std::string_view::npos ? path : path.substr(k + 1);
}

}  // namespace yolconfig
