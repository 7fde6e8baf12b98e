/*
 * Joins agent ids into service records through a hash table that is built once from the agent
 * groups. The constructor sizes the table, gets its storage from allocate() and files each group's
 * ids under the trailing segment of its path; join() then looks up a record's svcAgent. Both go
 * through find(), so insertion and lookup follow the same probe sequence, which ends at the latest
 * on a free slot: the table must never fill up.
 */
#include "config/AgentIndex.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "config/LiteralEquals.h"
#include "config/SettingNumber.h"
#include "treerules/GroupPath.h"
#include "treerules/SettingNames.h"

namespace yolconfig {
namespace {

// FNV-1a: agent names are short, and this stays inline.
std::size_t hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // Slots are picked by the low bits alone, so higher bits are folded into them.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

AgentIndex::AgentIndex(const std::list<SimGroup>& groups) {
  if (groups.empty()) return;
  // Two slots or more per group, in a power of two for the mask: 5 groups need 10 and get 16.
  std::size_t capacity = 8;
  while (capacity < groups.size() * 2) capacity *= 2;
  allocate(capacity);
  for (const SimGroup& group : groups) {
    const TrailingSegment segment = trailingSegment(group.groupPath);
    if (!segment.slashFound || segment.text.size() > kLongestName) continue;
    Slot& slot = find(segment.text);
    // An empty name may view nothing; any pointer into the path marks the
    // slot as taken.
    slot.name = segment.text.empty() ? group.groupPath.data() : segment.text.data();
    slot.length = static_cast<std::uint32_t>(segment.text.size());
    // Cleared for each group, so a later one that has only an agentid ends with handle 0, not with
    // the earlier group's handle.
    slot.id = 0;
    slot.handle = 0;
    for (const SimPara& para : group.params) {
      if (equalsLiteral(para.name, kAgentIdEntry)) {
        slot.id = settingToU16(para.value.c_str());
      } else if (equalsLiteral(para.name, kAgentHandleEntry)) {
        slot.handle = settingToU16(para.value.c_str());
      }
    }
  }
}

AgentIndex::~AgentIndex() {
  if (slots_ != nullptr && slots_ != inline_) ::munmap(slots_, capacity_ * sizeof(Slot));
}

void AgentIndex::join(ServiceTypeInfo& record) {
  if (slots_ == nullptr || record.svcAgent.size() > kLongestName) return;
  const Slot& agent = find(record.svcAgent);
  // A free slot means no such agent: the record keeps the ids it came with.
  if (agent.name == nullptr) return;
  record.agentId = agent.id;
  record.agentHandle = agent.handle;
}

void AgentIndex::allocate(std::size_t capacity) {
  if (capacity <= kInlineSlots) {
    // Free slots must read as null names; mapped pages arrive zeroed already.
    std::memset(inline_, 0, capacity * sizeof(Slot));
    slots_ = inline_;
  } else {
    void* pages = ::mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    slots_ = static_cast<Slot*>(pages);
  }
  capacity_ = capacity;
  mask_ = capacity - 1;
}

AgentIndex::Slot& AgentIndex::find(std::string_view name) {
  for (std::size_t i = hash(name) & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    // An empty name may view nothing, which memcmp may not be given.
    if (slot.name == nullptr ||
        (slot.length == name.size() &&
         (name.empty() || std::memcmp(slot.name, name.data(), name.size()) == 0)))
      return slot;
  }
}

void joinAgents(const std::list<SimGroup>& agentGroups, std::list<ServiceTypeInfo>& records) {
  AgentIndex agents(agentGroups);
  for (ServiceTypeInfo& record : records) agents.join(record);
}

}  // namespace yolconfig
