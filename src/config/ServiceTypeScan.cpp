#include "config/ServiceTypeScan.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/GroupPath.h"
#include "config/SettingNames.h"
#include "config/SettingNumber.h"
#include "settingsdb/SettingDBInterApi.h"

namespace yolconfig {
namespace {

template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// Group names that are never services.
bool isReserved(std::string_view segment) {
  // Fixed by the platform's callers; do not rename.
  return is(segment, "svcmgr") || is(segment, "sac") || is(segment, "services") ||
         is(segment, "locale");
}

// The agent groups by trailing segment, in one open-addressed table that is
// never more than half full. Each group's ids are read as the table is
// built; a later group of the same name overwrites them, so the last one
// decides. Names of 4 GiB or more are left out: no store delivers a text
// that long (SQLite and PostgreSQL stop at 1 GB).
class AgentIndex {
 public:
  explicit AgentIndex(const std::list<SimGroup>& groups) {
    if (groups.empty()) return;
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
      slot.id = 0;
      slot.handle = 0;
      for (const SimPara& para : group.params) {
        if (is(para.name, kAgentIdEntry)) {
          slot.id = settingToU16(para.value.c_str());
        } else if (is(para.name, kAgentHandleEntry)) {
          slot.handle = settingToU16(para.value.c_str());
        }
      }
    }
  }

  ~AgentIndex() {
    if (slots_ != nullptr && slots_ != inline_) ::munmap(slots_, capacity_ * sizeof(Slot));
  }
  AgentIndex(const AgentIndex&) = delete;
  AgentIndex& operator=(const AgentIndex&) = delete;

  // Writes the ids of the agent that `record` names, if any.
  void join(ServiceTypeInfo& record) {
    if (slots_ == nullptr || record.svcAgent.size() > kLongestName) return;
    const Slot& agent = find(record.svcAgent);
    if (agent.name == nullptr) return;
    record.agentId = agent.id;
    record.agentHandle = agent.handle;
  }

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

  void allocate(std::size_t capacity) {
    if (capacity <= kInlineSlots) {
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

  // FNV-1a: agent names are short, and this stays inline.
  static std::size_t hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  // The slot that holds `name`, or the free slot where it would go.
  Slot& find(std::string_view name) {
    for (std::size_t i = hash(name) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      // An empty name may view nothing, which memcmp may not be given.
      if (slot.name == nullptr ||
          (slot.length == name.size() &&
           (name.empty() || std::memcmp(slot.name, name.data(), name.size()) == 0)))
        return slot;
    }
  }

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  Slot inline_[kInlineSlots];
};

// Fills `record` from one service group, or returns false to skip the
// group. Takes the group's texts over, since the group is released next.
bool fillRecord(SimGroup& group, ServiceTypeInfo& record) {
  // The service's name and the segment the reserved names are tested on
  // are the same text.
  const std::string_view name = serviceName(group.groupPath);
  if (name.empty() || isReserved(name)) return false;
  std::string* moduleText = nullptr;
  std::string* typeText = nullptr;
  std::string* agentText = nullptr;
  for (SimPara& para : group.params) {
    if (is(para.name, kModuleIdEntry)) {
      moduleText = &para.value;
    } else if (is(para.name, kServiceTypeEntry)) {
      typeText = &para.value;
    } else if (is(para.name, kServiceAgentEntry)) {
      agentText = &para.value;
    }
  }
  if (typeText == nullptr || typeText->empty()) return false;
  if (agentText == nullptr || agentText->empty()) return false;
  record.agentId = 0;
  record.agentHandle = 0;
  record.moduleId = moduleText ? settingToU16(moduleText->c_str()) : 1;
  record.svcName.assign(name);
  record.svcType = std::move(*typeText);
  record.svcAgent = std::move(*agentText);
  return true;
}

// SIGPIPE held back for one scope on the calling thread: blocked, and a
// SIGPIPE that the scope raised consumed before the host's mask comes back,
// so that a write to a closed pipe fails with EPIPE instead of ending the
// host. A SIGPIPE already pending before is left pending.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }

  ~SigpipeHeld() {
    if (!blocked_) return;
    const int savedErrno = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }

  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
};

// The diagnostic line, the same bytes whatever the host set on std::cout
// (flags, width, fill, locale): built whole, then written with one
// unformatted call, so that concurrent lines do not interleave. The stream's
// state and exception mask are the host's again afterwards, so that a broken
// standard output neither throws out of the listing nor stays failed.
void writeInitFailure(int code) {
  std::string line = kInitFailureText;
  line += std::to_string(code);
  line += '\n';
  std::ostream& out = std::cout;
  const std::ios_base::iostate exceptions = out.exceptions();
  const std::ios_base::iostate state = out.rdstate();
  SigpipeHeld held;
  try {
    out.exceptions(std::ios_base::goodbit);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  } catch (...) {
    // Only the stream's buffer can throw here; the line is lost either way.
  }
  out.clear(state);
  try {
    out.exceptions(exceptions);
  } catch (...) {
    // Cannot happen: the state is the one the mask was set with.
  }
}

}  // namespace

void appendServiceRecords(std::list<SimGroup>& serviceGroups, std::list<ServiceTypeInfo>& records) {
  // Each group is released as soon as it has been read, so that the groups
  // and the records never all coexist. One working record, moved into each
  // new node: the insertion either happens whole or not at all.
  ServiceTypeInfo working;
  while (!serviceGroups.empty()) {
    if (fillRecord(serviceGroups.front(), working)) records.push_back(std::move(working));
    serviceGroups.pop_front();
  }
}

void joinAgents(const std::list<SimGroup>& agentGroups, std::list<ServiceTypeInfo>& records) {
  AgentIndex agents(agentGroups);
  for (ServiceTypeInfo& record : records) agents.join(record);
}

int scanServiceTypes(std::list<ServiceTypeInfo>& records) {
  OxilSetting::SettingDBInterApi db(kServiceDatabase);
  const int code = db.initialize();
  if (code != 0) {
    writeInitFailure(code);
    return -1;
  }
  std::list<SimGroup> groups;
  // Fixed by the platform's callers; do not rename.
  if (db.GetInfoByCritia(kServiceCriteria, groups) != 0) return -1;
  appendServiceRecords(groups, records);
  groups.clear();
  // Fixed by the platform's callers; do not rename.
  if (db.GetInfoByCritia(kAgentCriteria, groups) != 0) return -1;
  joinAgents(groups, records);
  return 0;
}

}  // namespace yolconfig
