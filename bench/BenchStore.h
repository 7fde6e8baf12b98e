#ifndef YOLCONFIG_BENCH_BENCHSTORE_H_
#define YOLCONFIG_BENCH_BENCHSTORE_H_

// An SQLite settings store holding bench::makeTree(n), and the raw sqlite3
// reading that the SQLite benchmarks set beside the library's listing.

#include <list>
#include <string>

#include "BenchTrees.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace bench {

inline testsupport::FixtureTree fixtureOf(const Tree& tree) {
  testsupport::FixtureTree out;
  for (const auto* groups : {&tree.services, &tree.agents}) {
    for (const SimGroup& g : *groups) {
      testsupport::FixtureGroup fg{g.groupPath, {}};
      for (const SimPara& p : g.params) fg.entries.emplace_back(p.name, p.value);
      out.push_back(std::move(fg));
    }
  }
  return out;
}

// One query over the same tables and columns, straight into the records:
// the least a listing from this store can cost. Returns false on error.
bool rawListing(const std::string& file, std::list<ServiceTypeInfo>& records);

}  // namespace bench

#endif  // YOLCONFIG_BENCH_BENCHSTORE_H_
