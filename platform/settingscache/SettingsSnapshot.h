#ifndef OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
#define OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "settingsdb/SimGroup.h"

namespace oxilsettingscache {

class ChangeSet;
class SnapshotBase;
class SnapshotOverlay;
class SnapshotRows;

// One state of the settings store, indexed for lookups. Immutable once
// built, so any number of threads may read it at once.
//
// Lean by design, since a host keeps one for the life of the process: a
// base of fixed-size records over texts in blocks (SnapshotBase.h), and a
// small overlay of the groups changed since the base was built
// (SnapshotOverlay.h). A change set (ChangeSet.h) makes a new snapshot over
// the same base, at a cost in proportion to the change and the overlay; once
// the overlay outgrows a share of the base (about four times the square root
// of its groups) the two are merged into a new base, so that this cost stays
// amortized. An answer is built into the caller's map, which is the one copy
// the interface asks for.
//
// Semantics, whichever way a state was built: of two groups of one path the
// one of the higher id counts; of two entries of one name in a group, the
// one of the higher entry id. An agent group is a group with an "agentid" or
// an "agenthandle" entry whose path gives a name (AgentName.h); of several
// of one name the one of the highest group id serves it.
class SettingsSnapshot {
 public:
  using Params = std::map<std::string, std::string>;

  // `groups` in store order (their ids ascending), entries of each in entry
  // order. Throws std::bad_alloc, and std::length_error when the texts
  // exceed 4 GiB.
  explicit SettingsSnapshot(const std::list<SimGroup>& groups);

  // The whole tree of a load. Throws as the constructor; leaves `rows`
  // empty.
  static std::shared_ptr<const SettingsSnapshot> build(SnapshotRows& rows);

  // This state with the change set in `changes` applied: each group that
  // the set names takes its state in the set, or is gone (ChangeSet.h). Null
  // when this snapshot cannot take change sets (takesChanges() false) or the
  // set would give two groups one path: the caller loads the whole tree.
  std::shared_ptr<const SettingsSnapshot> applied(const ChangeSet& changes) const;
  // The same for the rows of a change, read as a ChangeSet (each group named
  // by changed() takes its rows in the set, or is gone without them).
  std::shared_ptr<const SettingsSnapshot> applied(const SnapshotRows& changes) const;
  // False for a state with two groups of one path, which only full loads
  // keep exact.
  bool takesChanges() const;

  // Replaces `out` with the entries of the group at `path`. False, `out`
  // untouched, when there is no such group.
  bool group(std::string_view path, Params& out) const;
  bool hasGroup(std::string_view path) const;

  // Replaces `out` with the service information of the group at `path`: its
  // entries without any "agentid" or "agenthandle" of its own, "moduleid"
  // "1" when it has none, and the serving agent's "agentid" and
  // "agenthandle" ("0" for one it lacks) when its "svcagent" names one.
  // False, `out` untouched, when there is no such group.
  bool serviceInfo(std::string_view path, Params& out) const;
  // The same for the group at `base` `name` "/", without building the path
  // on the heap.
  bool serviceInfo(std::string_view base, std::string_view name, Params& out) const;

  // Bytes this snapshot holds on the heap (its base's blocks and tables and
  // its overlay, roughly).
  std::size_t heapBytes() const;
  // Bytes of text it answers from: every path, entry name and value.
  std::size_t textBytes() const;
  std::size_t groupCount() const;
  // Groups in the overlay (changed since the base was built).
  std::size_t overlayGroups() const;

 private:
  struct Found;

  SettingsSnapshot(std::shared_ptr<const SnapshotBase> base,
                   std::shared_ptr<const SnapshotOverlay> overlay);
  Found find(std::string_view path) const;
  Found findAgent(std::string_view name) const;
  std::shared_ptr<const SettingsSnapshot> merged(const SnapshotOverlay& overlay) const;

  std::shared_ptr<const SnapshotBase> base_;
  std::shared_ptr<const SnapshotOverlay> overlay_;  // null: none
};

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
