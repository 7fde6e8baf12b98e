#ifndef OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
#define OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settingsdb/SimGroup.h"

namespace OxilSetting::cache {

// One state of the settings store, indexed for lookups. Immutable once
// built, so any number of threads may read it at once.
//
// Lean by design, since a host keeps one for the life of the process and
// builds a second beside it at each reload: all texts sit in one buffer,
// groups and entries are fixed-size records pointing into it, and paths are
// found through an open-addressing table of record numbers. An answer is
// built into the caller's map, which is the one copy the interface asks for.
class SettingsSnapshot {
 public:
  using Params = std::map<std::string, std::string>;

  // `groups` in store order, as SettingsStore::selectAll() delivers them; of
  // two groups of one path the later counts. Throws std::bad_alloc, and
  // std::length_error when the texts exceed 4 GiB.
  explicit SettingsSnapshot(const std::list<SimGroup>& groups);

  // Replaces `out` with the entries of the group at `path` (the later of two
  // same-named entries wins). False, `out` untouched, when there is no such
  // group.
  bool group(std::string_view path, Params& out) const;
  bool hasGroup(std::string_view path) const { return find(path) != nullptr; }

  // Replaces `out` with the service information of the group at `path`: its
  // entries without any "agentid" or "agenthandle" of its own, "moduleid"
  // "1" when it has none, and the serving agent's "agentid" and
  // "agenthandle" when its "svcagent" names one. False, `out` untouched,
  // when there is no such group.
  bool serviceInfo(std::string_view path, Params& out) const;
  // The same for the group at `base` `name` "/", without building the path
  // on the heap.
  bool serviceInfo(std::string_view base, std::string_view name, Params& out) const;

  // Bytes this snapshot holds on the heap (its buffer and tables).
  std::size_t heapBytes() const;
  // Bytes of text it was built from: every path, entry name and value.
  std::size_t textBytes() const { return textBytes_; }
  std::size_t groupCount() const { return groups_.size(); }

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Group {
    Span path;
    std::uint32_t firstEntry = 0;  // entries sorted by name, one per name
    std::uint32_t entryCount = 0;
  };
  struct Entry {
    Span name;
    Span value;
  };
  struct Agent {
    Span name;
    Span agentId;
    Span agentHandle;
  };

  std::string_view text(Span span) const { return {text_.data() + span.offset, span.size}; }
  Span append(std::string_view text);
  const Group* find(std::string_view path) const;
  const Agent* findAgent(std::string_view name) const;
  const Entry* entry(const Group& group, std::string_view name) const;
  void fill(const Group& group, Params& out) const;

  std::string text_;
  std::size_t textBytes_ = 0;
  std::vector<Group> groups_;
  std::vector<Entry> entries_;
  std::vector<Agent> agents_;
  // Open addressing, linear probing: the high 32 bits hold the path hash's
  // high half, the low 32 bits the record number plus one (0 is empty).
  std::vector<std::uint64_t> groupIndex_;
  std::vector<std::uint64_t> agentIndex_;
};

}  // namespace OxilSetting::cache

#endif  // OXIL_SETTINGSCACHE_SETTINGSSNAPSHOT_H_
