#include "LastOfEach.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace oxilsettingscache {
namespace {

// Either side of the in-place sort's limit, and at it: each key once, in
// key order, with the last item of that key as they came.
TEST(LastOfEachTest, KeepsTheLastOfEachKeyInKeyOrder) {
  std::mt19937 random(5);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, kSortsInPlace,
                                 kSortsInPlace + 1, std::size_t{200}}) {
    for (const int keys : {1, 3, 1000}) {
      std::vector<std::pair<std::string, std::size_t>> items;  // key, arrival
      std::map<std::string, std::size_t> last;
      for (std::size_t i = 0; i < size; ++i) {
        const std::string key = "k" + std::to_string(random() % static_cast<unsigned>(keys));
        items.emplace_back(key, i);
        last[key] = i;
      }
      keepLastOfEach(
          items, [](const auto& item) -> const auto& { return item.first; });
      const std::vector<std::pair<std::string, std::size_t>> expected(last.begin(), last.end());
      EXPECT_EQ(items, expected) << size << " items, " << keys << " keys";
    }
  }
}

}  // namespace
}  // namespace oxilsettingscache
