#include "AgentName.h"

namespace oxilsettingscache {

bool agentNameOf(std::string_view path, std::string_view& name) {
  const std::size_t n = path.size();
  if (n == 0) return false;
  if (path.back() != '/') {
    const std::size_t k = path.rfind('/');
    if (k == std::string_view::npos) return false;
    name = path.substr(k + 1);
    return true;
  }
  if (n == 1) {
    name = {};
    return true;
  }
  // The final '/' closes the name; the one before it opens it.
  const std::size_t k = path.rfind('/', n - 2);
  if (k == std::string_view::npos) return false;
  name = path.substr(k + 1, n - k - 2);
  return true;
}

}  // namespace oxilsettingscache
