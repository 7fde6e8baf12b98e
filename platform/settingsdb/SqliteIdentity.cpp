// Whether the location still names the file this connection reads: the
// checks behind locationReplaced(), and the one step by which a read
// follows SQLite's own writing of the file in place.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "SqliteStoreImpl.h"

namespace oxilsettingsdb {
namespace {

std::chrono::steady_clock::time_point coarseNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// Whether the rollback journal at `path` holds a transaction: it starts with
// the journal header's magic. SQLite takes no lock on a journal, so our own
// descriptor on it drops none.
bool journalInUse(const std::string& path) {
  constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[sizeof kJournalMagic] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kJournalMagic, sizeof head) == 0;
}

}  // namespace

bool SqliteStore::warmLocationReplaced(bool& replaced) const noexcept {
  if (location_ == Location::kReplaced) {
    replaced = true;
    return true;
  }
  if (coarseNow() >= nextIdentityCheck_) return false;
  replaced = false;
  return true;
}

bool SqliteStore::locationReplaced() {
  if (bool replaced = false; warmLocationReplaced(replaced)) return replaced;
  nextIdentityCheck_ = coarseNow() + kSqliteIdentityCheckInterval;
  const FileIdentity current = FileIdentity::of(path_);
  if (current == identity_) return false;
  if (current.sameFile(identity_)) {
    // The same file, written in place: by a commit or a checkpoint when
    // the store's own evidence says so, which SQLite's next read then
    // follows too; by a copy over it otherwise, which nothing else would
    // notice. Read after the stat: a copy over the file in between shows
    // at the next look.
    if (followWriteInPlace(current, contentMarker())) return false;
    // With a rollback journal a long transaction writes the file before
    // it commits, under its lock, and a crashed one leaves its journal:
    // SQLite's own writing, which its next read follows (or rolls back).
    // Looked at again until the writing ends; a transaction rolled back
    // leaves the file as it was, under new times.
    if (sqliteWriting()) {
      location_ = Location::kSqliteWriting;
      return false;
    }
    if (location_ == Location::kSqliteWriting) {
      identity_ = current;
      location_ = Location::kAsChecked;
      return false;
    }
  }
  location_ = Location::kReplaced;
  return true;
}

// A file written in place since the last read is SQLite's own writing,
// which its reads follow, when the marker moved as SQLite's reads would
// see it; then its new size and times are no replacement.
bool SqliteStore::followWriteInPlace(const FileIdentity& now, const ContentMarker& marker) {
  if (location_ == Location::kReplaced || now == identity_ || !now.sameFile(identity_) ||
      !marker.explainsFileChangeSince(readMarker_)) {
    return false;
  }
  identity_ = now;
  location_ = Location::kAsChecked;
  return true;
}

// Whether SQLite is writing the file in place now: a connection holds a
// write lock on it (asked through SQLite's own handle, so no descriptor
// of ours on the store can drop this process's locks), or a journal that
// a transaction is writing or left behind is there. A journal kept
// between transactions (journal_mode PERSIST, TRUNCATE) has no header
// then, and does not count.
bool SqliteStore::sqliteWriting() {
  int reserved = 0;
  if (file_ != nullptr && file_->pMethods != nullptr &&
      file_->pMethods->xCheckReservedLock(file_, &reserved) == SQLITE_OK && reserved != 0) {
    return true;
  }
  return journalInUse(path_ + "-journal");
}

}  // namespace oxilsettingsdb
