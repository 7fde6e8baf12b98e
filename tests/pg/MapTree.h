/*
 * Holds a settings tree as plain maps keyed by id, so that a tree updated step by step can be
 * compared with one loaded whole. A load fills a Delta through the sink callbacks, apply() merges
 * it into the tree, and describe() turns the tree into text for comparison.
 */
#ifndef YOLCONFIG_TESTS_PG_MAPTREE_H_
#define YOLCONFIG_TESTS_PG_MAPTREE_H_

// Test support: the simplest reader of loads, a tree in two ordered maps,
// to compare a state built from change sets with a full load.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "settingsdb/SettingsStore.h"

namespace testsupport {

class MapTree {
 public:
  struct Entry {
    std::int64_t group;
    std::string name, value;
    bool operator==(const Entry& o) const {
      return group == o.group && name == o.name && value == o.value;
    }
  };
  std::map<std::int64_t, std::string> groups;
  std::map<std::int64_t, Entry> entries;

  // One load's rows, in any order; apply() then makes them the tree.
  class Delta final : public oxilsettingsdb::StoreRowSink {
   public:
    bool group(std::int64_t id, std::string_view path) override {
      // emplace keeps the first row if an id comes twice.
      groups.emplace(id, std::string(path));
      return true;
    }
    bool entry(std::int64_t groupId, std::int64_t id, std::string_view name,
               std::string_view value) override {
      entries.emplace(id, Entry{groupId, std::string(name), std::string(value)});
      return true;
    }
    bool changed(std::int64_t groupId) override {
      changedIds.insert(groupId);
      return true;
    }
    std::map<std::int64_t, std::string> groups;
    std::map<std::int64_t, Entry> entries;
    std::set<std::int64_t> changedIds;
  };

  // A full load replaces everything and ignores changedIds. Otherwise each changed group is
  // removed with its entries and then put back from the delta; one with no row in the delta stays
  // deleted.
  void apply(const Delta& delta, bool full) {
    if (full) {
      groups = delta.groups;
      entries = delta.entries;
      return;
    }
    // Removal must come first, because insert leaves existing ids alone: if entry 9 changed from
    // "a" to "b", it would otherwise keep "a".
    for (const std::int64_t id : delta.changedIds) groups.erase(id);
    for (auto it = entries.begin(); it != entries.end();) {
      it = delta.changedIds.count(it->second.group) != 0 ? entries.erase(it) : std::next(it);
    }
    groups.insert(delta.groups.begin(), delta.groups.end());
    entries.insert(delta.entries.begin(), delta.entries.end());
  }

  // Rows come out in id order, so equal trees give equal text however their rows arrived.
  std::string describe() const {
    std::string text;
    for (const auto& [id, path] : groups) {
      text += std::to_string(id) + " " + path + ":";
      for (const auto& [entryId, e] : entries) {
        if (e.group == id) text += " " + std::to_string(entryId) + " " + e.name + "=" + e.value;
      }
      text += "\n";
    }
    // Entries whose group is missing would not appear above, so they get lines of their own and
    // still make the texts differ.
    for (const auto& [entryId, e] : entries) {
      if (groups.count(e.group) == 0) {
        text += "orphan " + std::to_string(entryId) + " of " + std::to_string(e.group) + "\n";
      }
    }
    return text;
  }
};

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_PG_MAPTREE_H_
