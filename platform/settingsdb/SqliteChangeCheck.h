#ifndef OXIL_SETTINGSDB_SQLITECHANGECHECK_H_
#define OXIL_SETTINGSDB_SQLITECHANGECHECK_H_

// The lock-free looks at an SQLite store that tell whether another
// connection committed: the database header's change counter (rollback
// journal) and the WAL-index header (WAL). Both go through the connection's
// own sqlite3_file, never through descriptors of our own: closing any
// descriptor of a file drops every fcntl lock this process holds on it.
// SqliteChangeCheck.cpp also holds the reader's markState() and
// changedSinceMark(), which compare them (SqliteStoreImpl.h).

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "SqliteConnection.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingsdb {

// Bytes 18..39 of the database header: the file format versions (1 and 1
// with a rollback journal, 2 and 2 in WAL mode), then the change counter,
// the size in pages and the freelist, the 16 bytes by which SQLite itself
// tells that another connection wrote the file.
struct DatabaseHeaderState {
  std::array<unsigned char, 22> bytes{};

  bool rollbackJournal() const { return bytes[0] == 1 && bytes[1] == 1; }
  bool operator==(const DatabaseHeaderState& o) const { return bytes == o.bytes; }
  bool operator!=(const DatabaseHeaderState& o) const { return bytes != o.bytes; }
};

// One read through the file's xRead, without a lock; false on an error or a
// short read (a truncated file), with `out` unspecified.
bool readDatabaseHeaderState(sqlite3_file* file, DatabaseHeaderState& out);

// The first 48 bytes of the WAL index (one copy of its header) and the
// checkpoint's progress (nBackfill, nBackfillAttempted).
struct WalIndexState {
  std::array<std::uint32_t, 12> header{};
  std::uint32_t backfill = 0;
  std::uint32_t backfillAttempted = 0;

  bool operator==(const WalIndexState& o) const {
    return header == o.header && backfill == o.backfill && backfillAttempted == o.backfillAttempted;
  }
  bool operator!=(const WalIndexState& o) const { return !(*this == o); }
};

// What SQLite's reads compare to tell that the file changed: the database
// header (rollback journal), and the WAL index with the checkpoint's
// progress (WAL).
struct ContentMarker {
  enum class Read {
    kNone,            // a read failed: compares with nothing
    kDatabaseHeader,  // the header alone: the connection has no WAL open
    kWalIndex,        // the header and the WAL index
  };
  Read read = Read::kNone;
  DatabaseHeaderState database;
  WalIndexState wal;

  // Whether the database file, seen changed since `before`, was written by
  // SQLite itself as its readers follow it, rather than written over. In
  // WAL mode only a checkpoint writes the file, and it moves the
  // checkpoint's progress or starts the WAL anew (new salts); a copy over
  // the file moves neither, and SQLite, which trusts the WAL index, would
  // never notice it. With a rollback journal SQLite reads anew when bytes
  // 24..39 of the header (change counter, size, freelist) moved, which every
  // commit does.
  bool explainsFileChangeSince(const ContentMarker& before) const;

  // Whether a transaction committed data since `before`, checkpoints not
  // counted: in WAL mode frames were added to the same WAL, or a WAL started
  // anew holds some (a checkpoint that truncates the WAL starts it anew
  // empty); with a rollback journal the header's change counter, size or
  // freelist moved. A switch of journal mode counts; a marker not read does
  // not: that doubt is the log's to settle.
  bool dataWrittenSince(const ContentMarker& before) const;

  // Whether the two were read in the same journal mode, so that they compare.
  bool comparableWith(const ContentMarker& other) const {
    return read != Read::kNone && read == other.read;
  }
};

// The connection's own mapping of the WAL index's first region, as SQLite
// mapped it for its reads; null when there is none, the file's methods
// have no shared memory, or the mapping is read-only for this process. Only
// call it when the connection has the WAL open (it would open the shared
// memory otherwise). Valid until the connection's next read, which may
// close the WAL.
const volatile void* sqliteWalIndex(sqlite3_file* file);

// Reads the index header as SQLite's readers do: the first copy, a memory
// barrier, the second; false on any doubt (copies differ, not initialised,
// another version, a bad checksum).
bool readWalIndexState(const volatile void* index, WalIndexState& out);

// The shared checks (SharedChangeCheck): what a connection marked, read
// again through its own mapping or file handle, and the path's identity
// against `identity`, at most every `interval` per thread. Both only read
// (the WAL index with atomic loads, the header with one pread, the path
// with one stat) and make no SQLite call, so any number of threads may run
// them at once, and a fork may pass them by.
std::unique_ptr<SharedChangeCheck> sharedWalIndexCheck(const volatile void* index,
                                                       const WalIndexState& marked,
                                                       std::string path, FileIdentity identity,
                                                       std::chrono::nanoseconds interval);
std::unique_ptr<SharedChangeCheck> sharedHeaderCheck(sqlite3_file* file,
                                                     const DatabaseHeaderState& marked,
                                                     std::string path, FileIdentity identity,
                                                     std::chrono::nanoseconds interval);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SQLITECHANGECHECK_H_
