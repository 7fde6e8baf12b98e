// The settings snapshot against a plain model: rows decoded from the input
// (groups and entries of a few ids, paths and names of a small alphabet so
// that they meet, in any order) build a snapshot, and a second part of the
// input is applied to it as a change set. Every path then answers what a
// std::map model of the same rows answers: the group of the highest id of a
// path, one entry a name (the highest entry id, of equal ids the later
// row), the service information with the serving agent of the highest
// group id.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AgentName.h"
#include "SettingsSnapshot.h"
#include "SnapshotRows.h"

namespace {

using oxilsettingscache::SettingsSnapshot;
using oxilsettingscache::SnapshotRows;
using Params = SettingsSnapshot::Params;

struct Group {
  std::string path;
  // name -> (entry id, arrival, value)
  std::map<std::string, std::tuple<std::int64_t, int, std::string>> entries;
};

struct Model {
  std::map<std::int64_t, Group> groups;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string, int>> entries;

  // The groups with their entries, orphans dropped.
  std::map<std::int64_t, Group> resolved() const {
    std::map<std::int64_t, Group> out = groups;
    for (const auto& [gid, eid, name, value, arrival] : entries) {
      const auto it = out.find(gid);
      if (it == out.end()) continue;
      auto& slot = it->second.entries[name];
      const auto candidate = std::make_tuple(eid, arrival, value);
      if (std::get<1>(slot) == 0 ||
          std::make_pair(eid, arrival) > std::make_pair(std::get<0>(slot), std::get<1>(slot))) {
        slot = candidate;
      }
    }
    return out;
  }
};

const Group* byPath(const std::map<std::int64_t, Group>& groups, const std::string& path) {
  const Group* found = nullptr;
  for (const auto& [id, group] : groups) {
    if (group.path == path) found = &group;  // the highest id
  }
  return found;
}

bool has(const Group& g, const char* name) { return g.entries.count(name) != 0; }

std::string value(const Group& g, const char* name, const char* otherwise) {
  const auto it = g.entries.find(name);
  return it == g.entries.end() ? otherwise : std::get<2>(it->second);
}

bool modelGroup(const std::map<std::int64_t, Group>& groups, const std::string& path, Params& out) {
  const Group* g = byPath(groups, path);
  if (g == nullptr) return false;
  out.clear();
  for (const auto& [name, e] : g->entries) out[name] = std::get<2>(e);
  return true;
}

bool modelService(const std::map<std::int64_t, Group>& groups, const std::string& path,
                  Params& out) {
  const Group* g = byPath(groups, path);
  if (g == nullptr) return false;
  out.clear();
  for (const auto& [name, e] : g->entries) {
    if (name != "agentid" && name != "agenthandle") out[name] = std::get<2>(e);
  }
  if (!has(*g, "moduleid")) out["moduleid"] = "1";
  const std::string agent = value(*g, "svcagent", "");
  if (agent.empty()) return true;
  const Group* serving = nullptr;
  for (const auto& [id, other] : groups) {
    std::string_view name;
    if ((has(other, "agentid") || has(other, "agenthandle")) &&
        oxilsettingscache::agentNameOf(other.path, name) && name == agent) {
      serving = &other;
    }
  }
  if (serving == nullptr) return true;
  out["agentid"] = value(*serving, "agentid", "0");
  out["agenthandle"] = value(*serving, "agenthandle", "0");
  return true;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text(const char* alphabet, std::size_t letters) {
    std::string out;
    for (std::size_t n = byte() % 6; n > 0; --n) out += alphabet[byte() % letters];
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const char* const kNames[] = {"agentid", "agenthandle", "moduleid", "svcagent", "x", ""};

// Feeds rows until the input says the part ends; fills `model` alike.
void readPart(Input& in, SnapshotRows& rows, Model& model, std::set<std::string>& paths,
              std::set<std::int64_t>* changed, int& arrival) {
  while (in.more()) {
    const std::uint8_t op = in.byte();
    const std::int64_t id = op >> 4;
    switch (op & 3) {
      case 0: {
        const std::string path = in.text("/ab", 3);
        rows.group(id, path);
        model.groups[id] = Group{path, {}};
        paths.insert(path);
        break;
      }
      case 1: {
        const std::int64_t eid = in.byte() % 8;
        const std::uint8_t pick = in.byte();
        const std::string name = pick < 200 ? kNames[pick % 6] : in.text("ab", 2);
        const std::string v = in.text("ab/", 3);
        rows.entry(id, eid, name, v);
        model.entries.emplace_back(id, eid, name, v, ++arrival);
        break;
      }
      case 2:
        if (changed != nullptr) {
          rows.changed(id);
          changed->insert(id);
        }
        break;
      default:
        if (changed == nullptr) return;  // the change set begins
        break;
    }
  }
}

void compare(const SettingsSnapshot& snapshot, const std::map<std::int64_t, Group>& groups,
             const std::set<std::string>& paths) {
  for (const std::string& path : paths) {
    Params got{{"untouched", ""}};
    Params want{{"untouched", ""}};
    if (snapshot.group(path, got) != modelGroup(groups, path, want) || got != want) std::abort();
    got = want = Params{{"untouched", ""}};
    if (snapshot.serviceInfo(path, got) != modelService(groups, path, want) || got != want) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Model model;
  std::set<std::string> paths = {"", "/", "/a/", "/b"};
  int arrival = 0;
  SnapshotRows whole;
  readPart(in, whole, model, paths, nullptr, arrival);
  std::shared_ptr<const SettingsSnapshot> snapshot = SettingsSnapshot::build(whole);
  compare(*snapshot, model.resolved(), paths);
  if (!in.more()) return 0;

  // The change set: each changed id takes the set's rows, or is gone.
  SnapshotRows changes;
  Model set;
  std::set<std::int64_t> changed;
  readPart(in, changes, set, paths, &changed, arrival);
  for (const auto& [id, group] : set.groups) changed.insert(id);
  for (const std::int64_t id : changed) {
    model.groups.erase(id);
    if (set.groups.count(id) != 0) model.groups[id] = set.groups[id];
  }
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string, int>> kept;
  for (const auto& e : model.entries) {
    if (changed.count(std::get<0>(e)) == 0) kept.push_back(e);
  }
  for (const auto& e : set.entries) {
    if (set.groups.count(std::get<0>(e)) != 0) kept.push_back(e);
  }
  model.entries = kept;
  const auto next = snapshot->applied(changes);
  const auto groups = model.resolved();
  std::set<std::string> seen;
  bool duplicates = false;
  for (const auto& [id, group] : groups) duplicates |= !seen.insert(group.path).second;
  if (!next) {
    if (snapshot->takesChanges() && !duplicates) std::abort();
    return 0;
  }
  compare(*next, groups, paths);
  return 0;
}
