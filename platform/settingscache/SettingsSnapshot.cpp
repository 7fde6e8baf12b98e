#include "SettingsSnapshot.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "AgentName.h"

namespace OxilSetting::cache {
namespace {

constexpr std::string_view kAgentId = "agentid";
constexpr std::string_view kAgentHandle = "agenthandle";
constexpr std::string_view kModuleId = "moduleid";
constexpr std::string_view kServiceAgent = "svcagent";
// What a service shows for an entry its group or its agent group lacks.
constexpr std::string_view kDefaultModuleId = "1";
constexpr std::string_view kMissingAgentNumber = "0";
// Service paths up to this length are put together on the stack.
constexpr std::size_t kStackPath = 512;

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A table of at least twice `count` slots, a power of two.
std::size_t slotsFor(std::size_t count) {
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

std::uint64_t tagOf(std::uint64_t hash) { return hash & 0xFFFFFFFF00000000ull; }

void emplaceBack(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace_hint(out.end(), std::piecewise_construct,
                   std::forward_as_tuple(name.data(), name.size()),
                   std::forward_as_tuple(value.data(), value.size()));
}

void emplace(SettingsSnapshot::Params& out, std::string_view name, std::string_view value) {
  out.emplace(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
              std::forward_as_tuple(value.data(), value.size()));
}

// Puts `value` + 1 into `index` under `key`, replacing the slot of an equal
// key (`same` tells); the table never fills, being twice the records.
template <typename Same>
void place(std::vector<std::uint64_t>& index, std::uint64_t hash, std::uint32_t value, Same same) {
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t& slot = index[i];
    if (slot == 0 || (tagOf(slot) == tagOf(hash) && same(static_cast<std::uint32_t>(slot) - 1))) {
      slot = tagOf(hash) | (static_cast<std::uint64_t>(value) + 1);
      return;
    }
  }
}

template <typename Same>
std::uint32_t lookUp(const std::vector<std::uint64_t>& index, std::uint64_t hash, Same same) {
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = index[i];
    if (slot == 0) return 0;
    const std::uint32_t record = static_cast<std::uint32_t>(slot);
    if (tagOf(slot) == tagOf(hash) && same(record - 1)) return record;
  }
}

}  // namespace

SettingsSnapshot::SettingsSnapshot(const std::list<SimGroup>& groups) {
  std::size_t textSize = kMissingAgentNumber.size();
  std::size_t entryCount = 0;
  for (const SimGroup& group : groups) {
    textSize += group.groupPath.size();
    for (const SimPara& para : group.params) textSize += para.name.size() + para.value.size();
    entryCount += group.params.size();
  }
  if (textSize > std::numeric_limits<std::uint32_t>::max() ||
      groups.size() >= std::numeric_limits<std::uint32_t>::max() ||
      entryCount >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("settings snapshot over 4 GiB");
  }
  text_.reserve(textSize);
  const Span missing = append(kMissingAgentNumber);
  groups_.reserve(groups.size());
  entries_.reserve(entryCount);
  groupIndex_.assign(slotsFor(groups.size()), 0);

  std::vector<const SimPara*> byName;
  std::vector<Agent> agents;
  for (const SimGroup& group : groups) {
    textBytes_ += group.groupPath.size();
    // One entry per name, the later winning, sorted as the answer map sorts.
    byName.clear();
    for (const SimPara& para : group.params) {
      byName.push_back(&para);
      textBytes_ += para.name.size() + para.value.size();
    }
    std::stable_sort(byName.begin(), byName.end(),
                     [](const SimPara* a, const SimPara* b) { return a->name < b->name; });
    Group record;
    record.path = append(group.groupPath);
    record.firstEntry = static_cast<std::uint32_t>(entries_.size());
    for (std::size_t i = 0; i < byName.size(); ++i) {
      if (i + 1 < byName.size() && byName[i + 1]->name == byName[i]->name) continue;
      entries_.push_back(Entry{append(byName[i]->name), append(byName[i]->value)});
    }
    record.entryCount = static_cast<std::uint32_t>(entries_.size()) - record.firstEntry;
    const auto number = static_cast<std::uint32_t>(groups_.size());
    groups_.push_back(record);
    const std::string_view path = text(record.path);
    place(groupIndex_, hashOf(path), number,
          [&](std::uint32_t other) { return text(groups_[other].path) == path; });

    const Entry* id = entry(record, kAgentId);
    const Entry* handle = entry(record, kAgentHandle);
    std::string_view name;
    if ((id == nullptr && handle == nullptr) || !agentNameOf(path, name)) continue;
    const auto nameOffset = static_cast<std::uint32_t>(name.data() - text_.data());
    agents.push_back(Agent{Span{nameOffset, static_cast<std::uint32_t>(name.size())},
                           id != nullptr ? id->value : missing,
                           handle != nullptr ? handle->value : missing});
  }

  // The last agent group of a name holds it.
  agentIndex_.assign(slotsFor(agents.size()), 0);
  agents_ = std::move(agents);
  agents_.shrink_to_fit();
  for (std::size_t i = 0; i < agents_.size(); ++i) {
    const std::string_view name = text(agents_[i].name);
    place(agentIndex_, hashOf(name), static_cast<std::uint32_t>(i),
          [&](std::uint32_t other) { return text(agents_[other].name) == name; });
  }
}

SettingsSnapshot::Span SettingsSnapshot::append(std::string_view piece) {
  const Span span{static_cast<std::uint32_t>(text_.size()),
                  static_cast<std::uint32_t>(piece.size())};
  text_.append(piece);
  return span;
}

const SettingsSnapshot::Group* SettingsSnapshot::find(std::string_view path) const {
  const std::uint32_t record = lookUp(groupIndex_, hashOf(path), [&](std::uint32_t number) {
    return text(groups_[number].path) == path;
  });
  return record != 0 ? &groups_[record - 1] : nullptr;
}

const SettingsSnapshot::Agent* SettingsSnapshot::findAgent(std::string_view name) const {
  const std::uint32_t record = lookUp(agentIndex_, hashOf(name), [&](std::uint32_t number) {
    return text(agents_[number].name) == name;
  });
  return record != 0 ? &agents_[record - 1] : nullptr;
}

const SettingsSnapshot::Entry* SettingsSnapshot::entry(const Group& group,
                                                       std::string_view name) const {
  const Entry* begin = entries_.data() + group.firstEntry;
  const Entry* end = begin + group.entryCount;
  const Entry* it = std::lower_bound(
      begin, end, name, [&](const Entry& e, std::string_view n) { return text(e.name) < n; });
  return it != end && text(it->name) == name ? it : nullptr;
}

void SettingsSnapshot::fill(const Group& group, Params& out) const {
  out.clear();
  const Entry* begin = entries_.data() + group.firstEntry;
  for (const Entry* e = begin; e != begin + group.entryCount; ++e) {
    emplaceBack(out, text(e->name), text(e->value));
  }
}

bool SettingsSnapshot::group(std::string_view path, Params& out) const {
  const Group* found = find(path);
  if (found == nullptr) return false;
  fill(*found, out);
  return true;
}

bool SettingsSnapshot::serviceInfo(std::string_view path, Params& out) const {
  const Group* own = find(path);
  if (own == nullptr) return false;
  out.clear();
  bool hasModule = false;
  const Entry* agentName = nullptr;
  const Entry* begin = entries_.data() + own->firstEntry;
  for (const Entry* e = begin; e != begin + own->entryCount; ++e) {
    const std::string_view name = text(e->name);
    // Only the serving agent speaks for the agent numbers.
    if (name == kAgentId || name == kAgentHandle) continue;
    if (name == kModuleId) hasModule = true;
    if (name == kServiceAgent) agentName = e;
    emplaceBack(out, name, text(e->value));
  }
  if (!hasModule) emplace(out, kModuleId, kDefaultModuleId);
  // An empty "svcagent" names no agent, as in the listing.
  if (agentName == nullptr || agentName->value.size == 0) return true;
  const Agent* agent = findAgent(text(agentName->value));
  if (agent == nullptr) return true;
  emplace(out, kAgentId, text(agent->agentId));
  emplace(out, kAgentHandle, text(agent->agentHandle));
  return true;
}

bool SettingsSnapshot::serviceInfo(std::string_view base, std::string_view name,
                                   Params& out) const {
  const std::size_t size = base.size() + name.size() + 1;
  if (size > kStackPath) {
    std::string path;
    path.reserve(size);
    path.append(base).append(name).push_back('/');
    return serviceInfo(std::string_view(path), out);
  }
  char path[kStackPath];
  std::memcpy(path, base.data(), base.size());
  std::memcpy(path + base.size(), name.data(), name.size());
  path[size - 1] = '/';
  return serviceInfo(std::string_view(path, size), out);
}

std::size_t SettingsSnapshot::heapBytes() const {
  return text_.capacity() + groups_.capacity() * sizeof(Group) +
         entries_.capacity() * sizeof(Entry) + agents_.capacity() * sizeof(Agent) +
         (groupIndex_.capacity() + agentIndex_.capacity()) * sizeof(std::uint64_t);
}

}  // namespace OxilSetting::cache
