#include "cli/NearestName.h"

#include <algorithm>

namespace toolcli {

std::string nearestName(const std::string& word, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), word) != names.end()) return std::string();
  std::string best;
  std::size_t bestDistance = std::min<std::size_t>(3, word.size());
  for (const std::string& name : names) {
    // Names far longer or shorter cannot be near; skip the table for them.
    const std::size_t gap =
        name.size() > word.size() ? name.size() - word.size() : word.size() - name.size();
    if (gap >= bestDistance) continue;
    const std::size_t distance = editDistance(word, name);
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace toolcli
