/*
 * Keeps a fixed table of cluster ids, each with the highest timeline noted, filled from the front
 * without locks; a claimed slot keeps its id.
 */
#include "PgHistory.h"

#include <atomic>

namespace oxilsettingsdb::pg {
namespace {

struct Slot {
  std::atomic<std::uint64_t> cluster;
  std::atomic<std::uint32_t> timeline;
};
// Zero-initialised, trivially destroyed: usable from exit handlers.
Slot slots[kClusters];

}  // namespace

void noteHistory(const StoreHistory& history) noexcept {
  if (!history.known()) return;
  for (Slot& slot : slots) {
    std::uint64_t held = slot.cluster.load(std::memory_order_acquire);
    // A lost race leaves the winner's id in `held`, so two threads noting the same new cluster
    // share one slot.
    if (held == 0 &&
        slot.cluster.compare_exchange_strong(held, history.cluster, std::memory_order_acq_rel)) {
      held = history.cluster;
    }
    if (held != history.cluster) continue;
    std::uint32_t newest = slot.timeline.load(std::memory_order_relaxed);
    // Failure reloads `newest`: noting 5 over 3 while another thread stores 6 ends the loop,
    // keeping 6.
    while (newest < history.timeline && !slot.timeline.compare_exchange_weak(
                                            newest, history.timeline, std::memory_order_relaxed)) {
    }
    return;
  }
}

std::uint32_t newestTimeline(std::uint64_t cluster) noexcept {
  if (cluster == 0) return 0;
  for (const Slot& slot : slots) {
    const std::uint64_t held = slot.cluster.load(std::memory_order_acquire);
    // Slots are claimed in order, so no later one is taken.
    if (held == 0) return 0;
    // Still 0 between a slot's claim and its first timeline store.
    if (held == cluster) return slot.timeline.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace oxilsettingsdb::pg
