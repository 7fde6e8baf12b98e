#include "cli/NearestName.h"

#include <algorithm>

namespace toolcli {

std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearestName(const std::string& word, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), word) != names.end()) return std::string();
  std::string best;
  std::size_t bestDistance = std::min<std::size_t>(3, word.size());
  for (const std::string& name : names) {
    // Names far longer or shorter cannot be near; skip the table for them.
    const std::size_t gap = name.size() > word.size() ? name.size() - word.size()
                                                      : word.size() - name.size();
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
