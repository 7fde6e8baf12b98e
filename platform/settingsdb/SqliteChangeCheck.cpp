/*
 * Tells whether another connection changed an SQLite store by comparing a few bytes of shared
 * memory or file header with what was noted earlier. markState() takes the exact token, then picks
 * the cheapest evidence it can read: the WAL index, the header of a rollback-journal file, or the
 * token alone. changedSinceMark() compares that evidence again and falls back to the token when
 * the read is in doubt; sharedChangeCheck() packs the mark into an object for other threads.
 * contentMarker() gathers the evidence that the two ContentMarker comparisons work on.
 */
#include "SqliteChangeCheck.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "SqliteStoreImpl.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

// The word offsets below hold for this index layout, so readWalIndexState() refuses a header with
// any other version.
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr int kWalIndexRegionBytes = 32768;
constexpr int kHeaderWords = 12;            // 48 bytes
// Two header copies of 12 words fill words 0 to 23, so the checkpoint's progress starts at word
// 24.
constexpr int kBackfillWord = 24;           // byte 96
constexpr int kBackfillAttemptedWord = 32;  // byte 128

// Acquire loads: no later load, the second copy's included, is done before
// them, which is the barrier SQLite's readers put between the two copies.
void readCopy(const volatile std::uint32_t* words, std::array<std::uint32_t, 12>& out) {
  // Other processes may write this memory during the read, so each word is loaded atomically
  // instead of copying the block.
  for (int i = 0; i < kHeaderWords; ++i) out[i] = __atomic_load_n(words + i, __ATOMIC_ACQUIRE);
}

// What both shared checks share: the path's identity.
class SharedFileCheck : public SharedChangeCheck {
 public:
  // The identity is handed in, not taken here: a file swapped before this point still shows as
  // another location.
  SharedFileCheck(std::string path, FileIdentity identity, std::chrono::nanoseconds interval)
      : path_(std::move(path)), identity_(identity), interval_(interval) {}
  bool sameLocation() const noexcept override { return FileIdentity::of(path_) == identity_; }
  std::chrono::nanoseconds locationInterval() const noexcept override { return interval_; }

 private:
  const std::string path_;
  const FileIdentity identity_;
  const std::chrono::nanoseconds interval_;
};

// Borrows the mapping and does not keep it alive: the check may be asked only while the connection
// has the index mapped.
class SharedWalIndexCheck final : public SharedFileCheck {
 public:
  SharedWalIndexCheck(const volatile void* index, const WalIndexState& marked, std::string path,
                      FileIdentity identity, std::chrono::nanoseconds interval)
      : SharedFileCheck(std::move(path), identity, interval), index_(index), marked_(marked) {}
  // A header that cannot be read whole counts as changed, which costs the caller a closer look but
  // never hides a commit. The checkpoint's progress is left out, since a checkpoint alone changes
  // no data.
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
  // A failed read counts as changed here too. The file handle is borrowed from the connection,
  // which must stay open.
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
  // 22 bytes from offset 18 end at byte 39.
  return file->pMethods->xRead(file, out.bytes.data(), static_cast<int>(out.bytes.size()), 18) ==
         SQLITE_OK;
}

const volatile void* sqliteWalIndex(sqlite3_file* file) {
  // Methods of version 1 end before xShmMap, so the version has to be tested before that member is
  // read.
  if (file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  // Starts null because xShmMap may succeed without a region when it is told not to extend; the
  // caller then gets null.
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
  // Unequal copies mean a writer is between its two stores; the caller gets false instead of a
  // mixed header.
  if (out.header != second) return false;
  // isInit is byte 12 of the header.
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.header.data());
  if (out.header[0] != kWalIndexVersion || bytes[12] == 0) return false;
  // The checksum over bytes 0..39, in native order, as SQLite computes it.
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  // Each pair feeds both sums, which wrap at 32 bits. Words 1, 2, 3, 4 give s1 = 1, s2 = 3 after
  // the first pair and s1 = 7, s2 = 14 after the second. Words 10 and 11 hold the expected sums.
  for (int i = 0; i < 10; i += 2) {
    s1 += out.header[i] + s2;
    s2 += out.header[i + 1] + s1;
  }
  if (s1 != out.header[10] || s2 != out.header[11]) return false;
  // These two words lie outside the checksummed header and move on their own, so they need no
  // order relative to it.
  out.backfill = __atomic_load_n(words + kBackfillWord, __ATOMIC_RELAXED);
  out.backfillAttempted = __atomic_load_n(words + kBackfillAttemptedWord, __ATOMIC_RELAXED);
  return true;
}

std::unique_ptr<SharedChangeCheck> sharedWalIndexCheck(const volatile void* index,
                                                       const WalIndexState& marked,
                                                       std::string path, FileIdentity identity,
                                                       std::chrono::nanoseconds interval) {
  if (index == nullptr) return nullptr;
  // Running out of memory gives null, just as a missing index does, so callers handle one case.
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

bool ContentMarker::explainsFileChangeSince(const ContentMarker& before) const {
  if (read == Read::kNone || before.read == Read::kNone) return false;
  if (read == Read::kWalIndex && before.read == Read::kWalIndex) {
    // Words 8 and 9 are the salts, which change when the WAL starts anew.
    return wal.backfill != before.wal.backfill ||
           wal.backfillAttempted != before.wal.backfillAttempted ||
           wal.header[8] != before.wal.header[8] || wal.header[9] != before.wal.header[9];
  }
  // Skipping 6 of the bytes that begin at 18 starts the comparison at byte 24, the change counter.
  // Markers read in different modes are compared here as well, since both hold the header.
  return !std::equal(database.bytes.begin() + 6, database.bytes.end(),
                     before.database.bytes.begin() + 6);
}

bool ContentMarker::dataWrittenSince(const ContentMarker& before) const {
  if (read == Read::kNone || before.read == Read::kNone) return false;
  if (read != before.read) return true;
  if (read == Read::kWalIndex) {
    constexpr int kMaxFrame = 4;
    // Equal salts mean the same WAL. With 12 frames before and after, nothing was written, even if
    // a checkpoint ran; with new salts, 0 frames mean no data and 3 frames mean a commit.
    const bool sameWal =
        wal.header[8] == before.wal.header[8] && wal.header[9] == before.wal.header[9];
    return sameWal ? wal.header[kMaxFrame] != before.wal.header[kMaxFrame]
                   : wal.header[kMaxFrame] != 0;
  }
  return explainsFileChangeSince(before);
}

int SqliteStore::markState() {
  // Within a read the connection keeps its snapshot while the shared index already shows newer
  // commits, so the mark could cover a commit the reader has not seen.
  if (inRead_) return fail(kSettingDbQueryFailed, "markState() inside a read");
  // The exact token first: its read may open or close the WAL.
  const int code = changeToken(markedDataVersion_);
  if (code != kSettingDbOk) return code;
  // The token is the fallback; the lines below replace it only when cheaper evidence was really
  // read.
  mark_ = Mark::kToken;
  // The header is tried only with no WAL open: in WAL mode commits go to the WAL and can leave the
  // database file as it was.
  if (const volatile void* index = walIndex()) {
    if (readWalIndexState(index, markedWal_)) mark_ = Mark::kWalIndex;
  } else if (!walOpen() && readDatabaseHeaderState(file_, markedDatabase_) &&
             markedDatabase_.rollbackJournal()) {
    mark_ = Mark::kChangeCounter;
  }
  return kSettingDbOk;
}

// Uses the mapping already held and runs no statement. False means that it cannot tell, not that
// nothing changed, and leaves `changed` alone.
bool SqliteStore::warmChangedSinceMark(bool& changed) const noexcept {
  if (mark_ != Mark::kWalIndex || walIndex_ == nullptr) return false;
  WalIndexState now;
  if (!readWalIndexState(walIndex_, now)) return false;
  changed = now.header != markedWal_.header;
  return true;
}

int SqliteStore::changedSinceMark(bool& changed) {
  if (warmChangedSinceMark(changed)) return kSettingDbOk;
  switch (mark_) {
    case Mark::kWalIndex: {
      // The mapping stays valid until the connection's next statement;
      // after one, the WAL may have been closed.
      if (walIndex_ == nullptr && !walOpen()) {
        changed = true;  // the store left WAL mode
        return kSettingDbOk;
      }
      WalIndexState now;
      // walIndex() maps the index again if needed. If the header is still in doubt, control goes
      // on to the token below.
      if (readWalIndexState(walIndex(), now)) {
        changed = now.header != markedWal_.header;
        return kSettingDbOk;
      }
      break;
    }
    case Mark::kChangeCounter: {
      // A switch to WAL mode shows here too, in the version bytes.
      DatabaseHeaderState now;
      if (readDatabaseHeaderState(file_, now)) {
        changed = now != markedDatabase_;
        return kSettingDbOk;
      }
      break;
    }
    case Mark::kToken:
      break;
  }
  // Reached for a token mark and whenever the cheaper read failed. On an error `changed` is not
  // set, so the code must be looked at first.
  std::uint64_t token = 0;
  const int code = changeToken(token);
  if (code == kSettingDbOk) changed = token != markedDataVersion_;
  return code;
}

std::unique_ptr<SharedChangeCheck> SqliteStore::sharedChangeCheck() {
  if (location_ == Location::kReplaced) return nullptr;
  switch (mark_) {
    case Mark::kWalIndex:
      // walIndex() may be null by now; the helper then returns null and there is no shared check.
      return sharedWalIndexCheck(walIndex(), markedWal_, path_, identity_,
                                 kSqliteIdentityCheckInterval);
    case Mark::kChangeCounter:
      return sharedHeaderCheck(file_, markedDatabase_, path_, identity_,
                               kSqliteIdentityCheckInterval);
    // A token comes from a query on the connection, which one thread at a time may use, so it
    // cannot be shared.
    case Mark::kToken:
      break;
  }
  return nullptr;
}

// Reports the evidence chosen by the mark, not the token a single comparison may have fallen back
// to.
ChangeCheck SqliteStore::changeCheck() const {
  switch (mark_) {
    case Mark::kWalIndex:
      return ChangeCheck::kWalIndex;
    case Mark::kChangeCounter:
      return ChangeCheck::kChangeCounter;
    case Mark::kToken:
      break;
  }
  return ChangeCheck::kDataVersion;
}

// The journal mode the connection's pager is in, which PRAGMA journal_mode
// reports without reading the file.
bool SqliteStore::walOpen() {
  // Prepared on first use and kept. If preparing fails, the answer is that no WAL is open, and the
  // next call tries again.
  if (!journalMode_) journalMode_ = prepareSqlite(db_.get(), "PRAGMA main.journal_mode");
  if (!journalMode_) return false;
  bool wal = false;
  if (sqlite3_step(journalMode_.get()) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(journalMode_.get(), 0));
    wal = mode != nullptr && std::strcmp(mode, "wal") == 0;
  }
  // The text pointer is invalid after the reset, so the comparison has to come first; without the
  // reset the statement would stay active.
  sqlite3_reset(journalMode_.get());
  return wal;
}

const volatile void* SqliteStore::walIndex() {
  if (walIndex_ == nullptr && walOpen()) walIndex_ = sqliteWalIndex(file_);
  return walIndex_;
}

ContentMarker SqliteStore::contentMarker() {
  ContentMarker marker;
  // With an index mapped, both reads must succeed; if either fails, the marker stays at kNone and
  // compares with nothing.
  const bool header = readDatabaseHeaderState(file_, marker.database);
  if (const volatile void* index = walIndex()) {
    const bool wal = readWalIndexState(index, marker.wal);
    if (header && wal) marker.read = ContentMarker::Read::kWalIndex;
  } else if (header) {
    marker.read = ContentMarker::Read::kDatabaseHeader;
  }
  return marker;
}

}  // namespace oxilsettingsdb
