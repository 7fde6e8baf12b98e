#include "SqliteChangeCheck.h"

#include <new>
#include <utility>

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

// What both shared checks share: the path's identity.
class SharedFileCheck : public SharedChangeCheck {
 public:
  SharedFileCheck(std::string path, FileIdentity identity, std::chrono::nanoseconds interval)
      : path_(std::move(path)), identity_(identity), interval_(interval) {}
  bool sameLocation() const noexcept override { return FileIdentity::of(path_) == identity_; }
  std::chrono::nanoseconds locationInterval() const noexcept override { return interval_; }

 private:
  const std::string path_;
  const FileIdentity identity_;
  const std::chrono::nanoseconds interval_;
};

class SharedWalIndexCheck final : public SharedFileCheck {
 public:
  SharedWalIndexCheck(const volatile void* index, const WalIndexState& marked, std::string path,
                      FileIdentity identity, std::chrono::nanoseconds interval)
      : SharedFileCheck(std::move(path), identity, interval), index_(index), marked_(marked) {}
  bool unchanged() const noexcept override {
    WalIndexState now;
    return readWalIndexState(index_, now) && now.header == marked_.header;
  }

 private:
  const volatile void* const index_;
  const WalIndexState marked_;
};

// The header's read goes through SQLite's unix file methods, whose xRead is
// a pread on the connection's descriptor and takes no mutex.
class SharedHeaderCheck final : public SharedFileCheck {
 public:
  SharedHeaderCheck(sqlite3_file* file, const DatabaseHeaderState& marked, std::string path,
                    FileIdentity identity, std::chrono::nanoseconds interval)
      : SharedFileCheck(std::move(path), identity, interval), file_(file), marked_(marked) {}
  bool unchanged() const noexcept override {
    DatabaseHeaderState now;
    return readDatabaseHeaderState(file_, now) && now == marked_;
  }

 private:
  sqlite3_file* const file_;
  const DatabaseHeaderState marked_;
};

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

std::unique_ptr<SharedChangeCheck> sharedWalIndexCheck(const volatile void* index,
                                                       const WalIndexState& marked,
                                                       std::string path, FileIdentity identity,
                                                       std::chrono::nanoseconds interval) {
  if (index == nullptr) return nullptr;
  return std::unique_ptr<SharedChangeCheck>(
      new (std::nothrow) SharedWalIndexCheck(index, marked, std::move(path), identity, interval));
}

std::unique_ptr<SharedChangeCheck> sharedHeaderCheck(sqlite3_file* file,
                                                     const DatabaseHeaderState& marked,
                                                     std::string path, FileIdentity identity,
                                                     std::chrono::nanoseconds interval) {
  if (file == nullptr || file->pMethods == nullptr) return nullptr;
  return std::unique_ptr<SharedChangeCheck>(
      new (std::nothrow) SharedHeaderCheck(file, marked, std::move(path), identity, interval));
}

}  // namespace oxilsettingsdb
