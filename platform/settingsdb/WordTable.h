#ifndef OXIL_SETTINGSDB_WORDTABLE_H_
#define OXIL_SETTINGSDB_WORDTABLE_H_

// Constant word tables, for the checks that hold criteria and plans to a
// list: arrays, not sets, since a library's static objects may need no
// destructor at exit.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace oxilsettingsdb {

template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_WORDTABLE_H_
