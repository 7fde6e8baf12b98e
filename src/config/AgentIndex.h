#ifndef YOLCONFIG_CONFIG_AGENTINDEX_H_
#define YOLCONFIG_CONFIG_AGENTINDEX_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <type_traits>

#include "settingsdb/SimGroup.h"
#include "yolconfig/YolConfig.h"

namespace yolconfig {

// The agent groups by trailing segment, in one open-addressed table that is
// never more than half full. Each group's ids are read as the table is
// built; a later group of the same name overwrites them, so the last one
// decides. Names of 4 GiB or more are left out: no store delivers a text
// that long (SQLite and PostgreSQL stop at 1 GB). The table views the
// groups' paths: `groups` must outlive it.
class AgentIndex {
 public:
  // Throws std::bad_alloc when a large table cannot be mapped.
  explicit AgentIndex(const std::list<SimGroup>& groups);
  ~AgentIndex();
  AgentIndex(const AgentIndex&) = delete;
  AgentIndex& operator=(const AgentIndex&) = delete;

  // Writes the ids of the agent that `record` names, if any.
  void join(ServiceTypeInfo& record);

 private:
  struct Slot {
    const char* name;  // views the group's own path; null: a free slot
    std::uint32_t length;
    std::uint16_t id;
    std::uint16_t handle;
  };
  static_assert(std::is_trivial_v<Slot>, "slots live in zero-filled pages");
  static constexpr std::size_t kLongestName = 0xFFFFFFFFu;

  // Up to 128 agents the table lives in the object: one page, on the
  // caller's stack once the store's calls have returned. Larger ones are
  // mapped, not taken from the heap: a heap request of that size right after
  // the service pass released thousands of small blocks makes glibc merge
  // all of them first, which costs about as much as the whole agent pass.
  static constexpr std::size_t kInlineSlots = 4096 / sizeof(Slot);

  void allocate(std::size_t capacity);
  // The slot that holds `name`, or the free slot where it would go.
  Slot& find(std::string_view name);

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  Slot inline_[kInlineSlots];
};

// Agent pass: writes each agent group's id and handle into every record of
// `records` whose svcAgent equals the group's trailing segment; the last such
// group wins. Costs one pass over the groups plus one over the records.
void joinAgents(const std::list<SimGroup>& agentGroups, std::list<ServiceTypeInfo>& records);

}  // namespace yolconfig

#endif  // YOLCONFIG_CONFIG_AGENTINDEX_H_
