#include "SqliteChangeCheck.h"

namespace oxilsettingsdb {
namespace {

constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr int kWalIndexRegionBytes = 32768;
constexpr int kHeaderWords = 12;            // 48 bytes
constexpr int kBackfillWord = 24;           // byte 96
constexpr int kBackfillAttemptedWord = 32;  // byte 128

// Acquire loads: no later load, the second copy's included, is done before
// them, which is the barrier SQLite's readers put between the two copies.
void readCopy(const volatile std::uint32_t* words, std::array<std::uint32_t, 12>& out) {
  for (int i = 0; i < kHeaderWords; ++i) out[i] = __atomic_load_n(words + i, __ATOMIC_ACQUIRE);
}

}  // namespace

bool readDatabaseHeaderState(sqlite3_file* file, DatabaseHeaderState& out) {
  if (file == nullptr || file->pMethods == nullptr) return false;
  return file->pMethods->xRead(file, out.bytes.data(), static_cast<int>(out.bytes.size()), 18) ==
         SQLITE_OK;
}

const volatile void* sqliteWalIndex(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  volatile void* region = nullptr;
  // Extend 0: map what exists, never create or grow it.
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegionBytes, 0, &region) != SQLITE_OK) {
    return nullptr;
  }
  return region;
}

bool readWalIndexState(const volatile void* index, WalIndexState& out) {
  if (index == nullptr) return false;
  const auto* words = static_cast<const volatile std::uint32_t*>(index);
  std::array<std::uint32_t, 12> second{};
  // Writers store the second copy, a barrier, then the first: reading in
  // the other order, two equal copies are one whole header.
  readCopy(words, out.header);
  readCopy(words + kHeaderWords, second);
  if (out.header != second) return false;
  // isInit is byte 12 of the header.
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.header.data());
  if (out.header[0] != kWalIndexVersion || bytes[12] == 0) return false;
  // The checksum over bytes 0..39, in native order, as SQLite computes it.
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (int i = 0; i < 10; i += 2) {
    s1 += out.header[i] + s2;
    s2 += out.header[i + 1] + s1;
  }
  if (s1 != out.header[10] || s2 != out.header[11]) return false;
  out.backfill = __atomic_load_n(words + kBackfillWord, __ATOMIC_RELAXED);
  out.backfillAttempted = __atomic_load_n(words + kBackfillAttemptedWord, __ATOMIC_RELAXED);
  return true;
}

}  // namespace oxilsettingsdb
