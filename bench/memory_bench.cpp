// Peak memory of listing 100,000 services through the SQLite stand-in,
// beside the floor that the interface sets: the service groups' list that
// GetInfoByCritia must hand over complete, measured as the store delivers
// it. For context, the earlier baseline: the records alone plus SQLite's own
// peak in a raw reading of the same store (its page cache, mostly).
//
// One counter holds every live byte of this process's C++ heap (the global
// allocation functions are replaced here) and of SQLite (its allocator is
// routed through the same counter), so the listing's peak is what it held
// at one moment, not two peaks from different moments added up.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "BenchStore.h"
#include "config/ServiceTypeScan.h"
#include "settingsdb/SettingDBInterApi.h"
#include "yolconfig/YolConfig.h"

namespace {

std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void add(long long bytes) {
  const long long now = g_current += bytes;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) return nullptr;
  add(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

// Not inlined into the replaced operator delete, where the compiler would see
// free() meet a pointer from operator new.
__attribute__((noinline)) void uncounted(void* p) {
  if (p == nullptr) return;
  g_current -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

// SQLite's allocator, counted like the C++ heap.
void* sqliteMalloc(int size) { return counted(static_cast<std::size_t>(size)); }
void sqliteFree(void* p) { uncounted(p); }
int sqliteSize(void* p) { return p ? static_cast<int>(malloc_usable_size(p)) : 0; }
int sqliteRoundup(int size) { return (size + 7) & ~7; }
void* sqliteRealloc(void* p, int size) {
  const long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = std::realloc(p, static_cast<std::size_t>(size));
  if (q == nullptr) return nullptr;
  add(static_cast<long long>(malloc_usable_size(q)) - before);
  return q;
}
int sqliteInit(void*) { return SQLITE_OK; }
void sqliteShutdown(void*) {}

// Before main, so before SQLite initialises itself.
const bool g_sqliteCounted = [] {
  static const sqlite3_mem_methods methods = {sqliteMalloc,  sqliteFree, sqliteRealloc,  sqliteSize,
                                              sqliteRoundup, sqliteInit, sqliteShutdown, nullptr};
  // The settings library turns SQLite's statistics off as it loads; the
  // high-water mark below needs them.
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK &&
         sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}();

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

void BM_PeakMemory_Sqlite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testsupport::SettingsFixture store(bench::fixtureOf(bench::makeTree(n)),
                                     testsupport::StoreKind::kSqlite);
  store.activate();
  double peakBytes = 0;
  double baselineBytes = 0;
  double groupBytes = 0;
  if (!g_sqliteCounted) state.SkipWithError("SQLite's allocator could not be counted");
  for (auto _ : state) {
    // The raw reading: SQLite's peak while building the same records.
    {
      std::list<ServiceTypeInfo> records;
      sqlite3_memory_highwater(1);
      const long long before = g_current.load();
      if (!bench::rawListing(store.location(), records)) state.SkipWithError("raw query failed");
      // SQLite has released everything again by now: this is the records.
      const double recordBytes = static_cast<double>(g_current.load() - before);
      baselineBytes = recordBytes + static_cast<double>(sqlite3_memory_highwater(1));
    }
    // The floor: the service groups' list alone, once the query object
    // that filled it (and SQLite's memory with it) is gone.
    {
      std::list<SimGroup> groups;
      const long long before = g_current.load();
      {
        OxilSetting::SettingDBInterApi db(yolconfig::kServiceDatabase);
        if (db.initialize() != 0 || db.GetInfoByCritia(yolconfig::kServiceCriteria, groups) != 0 ||
            groups.size() != static_cast<std::size_t>(n))
          state.SkipWithError("service query failed");
      }
      groupBytes = static_cast<double>(g_current.load() - before);
    }
    // The library's listing: every byte it held at its peak, beyond the
    // caller's empty list, SQLite's included.
    std::list<ServiceTypeInfo> records;
    const long long before = g_current.load();
    g_peak = before;
    if (get_svcinfo(&records) != 0 || records.size() != static_cast<std::size_t>(n))
      state.SkipWithError("listing failed");
    peakBytes = static_cast<double>(g_peak.load() - before);
  }
  state.counters["peak_bytes"] = peakBytes;
  state.counters["group_list_bytes"] = groupBytes;
  state.counters["records_and_cache_bytes"] = baselineBytes;
}
BENCHMARK(BM_PeakMemory_Sqlite)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every byte of settings text in a tree: paths, entry names and values.
double textBytesOf(const testsupport::FixtureTree& tree) {
  double bytes = 0;
  for (const auto& group : tree) {
    bytes += static_cast<double>(group.path.size());
    for (const auto& [name, value] : group.entries) {
      bytes += static_cast<double>(name.size() + value.size());
    }
  }
  return bytes;
}

// The bytes of malloc's chunks in use now, mapped ones included: every
// allocator of the process counts, the snapshot's text blocks and SQLite's
// page cache among them.
double heapHeld() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// The lookup's memory against the settings text it serves: the heap the
// first lookup holds once it has returned, and what the lookup
// after a one-entry commit from another connection adds to it at its peak
// (the counted C++ and SQLite allocations) and keeps.
void BM_LookupMemory_Sqlite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const testsupport::FixtureTree tree = bench::fixtureOf(bench::makeTree(n));
  testsupport::SettingsFixture store(tree, testsupport::StoreKind::kSqlite);
  store.exec("PRAGMA journal_mode=WAL");
  store.activate();
  if (!g_sqliteCounted) state.SkipWithError("SQLite's allocator could not be counted");
  double firstBytes = 0;
  double reloadPeakBytes = 0;
  for (auto _ : state) {
    std::uint16_t agentId = 0;
    std::uint16_t moduleId = 0;
    const double held = heapHeld();
    if (get_svcinfo_new("svc1", &agentId, &moduleId) != 0) state.SkipWithError("lookup failed");
    firstBytes = heapHeld() - held;
    store.exec(
        "UPDATE tbl_setting_para SET value = '4321' WHERE name = 'moduleid' AND group_id = "
        "(SELECT id FROM tbl_setting_group WHERE name = '/oxil/sac/services/svc1/')");
    const long long settled = g_current.load();
    const double heldBefore = heapHeld();
    g_peak = settled;
    if (get_svcinfo_new("svc1", &agentId, &moduleId) != 0 || moduleId != 4321) {
      state.SkipWithError("the commit was not seen");
    }
    reloadPeakBytes =
        std::max(static_cast<double>(g_peak.load() - settled), heapHeld() - heldBefore);
  }
  const double text = textBytesOf(tree);
  state.counters["text_bytes"] = text;
  state.counters["first_lookup_bytes"] = firstBytes;
  state.counters["reload_peak_bytes"] = reloadPeakBytes;
  state.counters["first_per_text"] = firstBytes / text;
  state.counters["reload_peak_per_text"] = (firstBytes + reloadPeakBytes) / text;
}
BENCHMARK(BM_LookupMemory_Sqlite)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
