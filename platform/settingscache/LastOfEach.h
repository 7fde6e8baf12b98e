#ifndef OXIL_SETTINGSCACHE_LASTOFEACH_H_
#define OXIL_SETTINGSCACHE_LASTOFEACH_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace oxilsettingscache {

// Up to this many items are sorted in place by insertion.
inline constexpr std::size_t kSortsInPlace = 16;

// Sorts `items` by the key that `keyOf` gives (a value, or a reference into
// the item) and keeps of each key the last as they came: of a group's
// entries in entry order, one a name, the one of the higher entry id.

template <typename Item, typename KeyOf>
void keepLastOfEach(std::vector<Item>& items, KeyOf keyOf) {
  if (items.size() <= kSortsInPlace) {
    // Most groups hold a few entries: no buffer, which std::stable_sort
    // allocates. Only a smaller key moves an item back, so items of one key
    // keep their order.
    for (std::size_t i = 1; i < items.size(); ++i) {
      Item item = std::move(items[i]);
      std::size_t j = i;
      for (; j > 0 && keyOf(item) < keyOf(items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(item);
    }
  } else {
    std::stable_sort(items.begin(), items.end(),
                     [&](const Item& a, const Item& b) { return keyOf(a) < keyOf(b); });
  }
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
