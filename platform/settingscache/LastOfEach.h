#ifndef OXIL_SETTINGSCACHE_LASTOFEACH_H_
#define OXIL_SETTINGSCACHE_LASTOFEACH_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace oxilsettingscache {

// Sorts `items` by the key that `keyOf` gives (a value, or a reference into
// the item) and keeps of each key the last as they came: of a group's
// entries in entry order, one a name, the one of the higher entry id.
template <typename Item, typename KeyOf>
void keepLastOfEach(std::vector<Item>& items, KeyOf keyOf) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return keyOf(a) < keyOf(b); });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k + 1 < items.size() && keyOf(items[k + 1]) == keyOf(items[k])) continue;
    if (kept != k) items[kept] = std::move(items[k]);
    ++kept;
  }
  items.resize(kept);
}

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_LASTOFEACH_H_
