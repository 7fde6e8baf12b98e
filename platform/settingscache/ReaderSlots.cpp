#include "ReaderSlots.h"

#include <sched.h>

#include <atomic>
#include <new>

namespace oxilsettingscache {

// One line per slot: only its thread writes it while it looks up.
struct alignas(64) ReaderSlot {
  // 0: free. Odd: a lookup in flight; the rest, shifted by one, is the
  // epoch it holds (0: none).
  std::atomic<std::uint64_t> word{0};
  // The thread that last claimed it (the address of its thread-local
  // hint): a hint, so that threads keep to their own slots.
  std::atomic<const void*> owner{nullptr};
  // The slot's own clock readings, for ReadScope::due() and verified().
  std::chrono::nanoseconds lookedAt{0};
  std::atomic<std::uint64_t> verifiedCache{0};
  std::atomic<std::int64_t> verifiedAt{0};
  ReaderSlot* next = nullptr;  // set before the slot is pushed, then fixed
};

namespace {

constexpr std::uint64_t kInFlight = 1;

// Past this many slots a new thread takes over any free one rather than
// one that no thread claimed yet: the list stays bounded when threads come
// and go.
constexpr int kSlotsBeforeReuse = 256;

// Trivially destructible, and never freed: see the header.
std::atomic<ReaderSlot*> g_slots{nullptr};
std::atomic<int> g_slotCount{0};
std::atomic<std::uint64_t> g_epoch{1};

thread_local ReaderSlot* t_hint = nullptr;
thread_local ReaderSlot* t_active = nullptr;

bool tryClaim(ReaderSlot* slot) {
  std::uint64_t free = 0;
  return slot->word.load(std::memory_order_relaxed) == 0 &&
         slot->word.compare_exchange_strong(free, kInFlight, std::memory_order_seq_cst);
}

ReaderSlot* own(ReaderSlot* slot) {
  slot->owner.store(&t_hint, std::memory_order_relaxed);
  t_hint = slot;
  return slot;
}

ReaderSlot* claim() {
  ReaderSlot* hint = t_hint;
  if (hint != nullptr && hint->owner.load(std::memory_order_relaxed) == &t_hint && tryClaim(hint)) {
    return hint;
  }
  ReaderSlot* head = g_slots.load(std::memory_order_acquire);
  for (ReaderSlot* s = head; s != nullptr; s = s->next) {
    if (s->owner.load(std::memory_order_relaxed) == nullptr && tryClaim(s)) return own(s);
  }
  if (g_slotCount.load(std::memory_order_relaxed) >= kSlotsBeforeReuse) {
    for (ReaderSlot* s = head; s != nullptr; s = s->next) {
      if (tryClaim(s)) return own(s);
    }
  }
  auto* made = new (std::nothrow) ReaderSlot;
  if (made == nullptr) return nullptr;
  made->word.store(kInFlight, std::memory_order_relaxed);
  made->next = g_slots.load(std::memory_order_relaxed);
  while (!g_slots.compare_exchange_weak(made->next, made, std::memory_order_seq_cst)) {
  }
  g_slotCount.fetch_add(1, std::memory_order_relaxed);
  return own(made);
}

}  // namespace

ReadScope::ReadScope() noexcept : slot_(t_active), outer_(t_active == nullptr) {
  if (!outer_) return;
  slot_ = claim();
  t_active = slot_;
}

ReadScope::~ReadScope() {
  if (!outer_ || slot_ == nullptr) return;
  t_active = nullptr;
  slot_->word.store(0, std::memory_order_release);
}

void ReadScope::hold() noexcept {
  const std::uint64_t epoch = g_epoch.load(std::memory_order_seq_cst);
  // Sequentially consistent: the record's pointer is loaded after this
  // store is visible to an unpublisher's scan, or the unpublish is seen.
  slot_->word.store((epoch << 1) | kInFlight, std::memory_order_seq_cst);
}

void ReadScope::park() noexcept { slot_->word.store(kInFlight, std::memory_order_release); }

bool ReadScope::due(std::chrono::nanoseconds now, std::chrono::nanoseconds interval) noexcept {
  // A reading before the last (another cache's clock) counts as due.
  if (now >= slot_->lookedAt && now < slot_->lookedAt + interval) return false;
  slot_->lookedAt = now;
  return true;
}

void ReadScope::verified(std::uint64_t cache, std::chrono::nanoseconds now) noexcept {
  if (slot_->verifiedCache.load(std::memory_order_relaxed) != cache) {
    slot_->verifiedAt.store(0, std::memory_order_relaxed);
    slot_->verifiedCache.store(cache, std::memory_order_release);
  }
  slot_->verifiedAt.store(now.count(), std::memory_order_release);
}

std::uint64_t advanceReadEpoch() noexcept {
  return g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
}

void waitForReaders(std::uint64_t epoch) noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (;;) {
      const std::uint64_t word = s->word.load(std::memory_order_seq_cst);
      const std::uint64_t held = word >> 1;
      if ((word & kInFlight) == 0 || held == 0 || held >= epoch) break;
      sched_yield();
    }
  }
}

bool lookupsInFlight() noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s != t_active && (s->word.load(std::memory_order_seq_cst) & kInFlight) != 0) return true;
  }
  return false;
}

std::chrono::nanoseconds latestVerification(std::uint64_t cache) noexcept {
  std::int64_t latest = 0;
  for (ReaderSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->verifiedCache.load(std::memory_order_acquire) != cache) continue;
    const std::int64_t at = s->verifiedAt.load(std::memory_order_acquire);
    // Read again: a slot that moved to another cache meanwhile does not count.
    if (s->verifiedCache.load(std::memory_order_acquire) == cache && at > latest) latest = at;
  }
  return std::chrono::nanoseconds(latest);
}

int readerSlotsMade() noexcept { return g_slotCount.load(std::memory_order_relaxed); }

void forgetReadersAfterFork() noexcept {
  for (ReaderSlot* s = g_slots.load(std::memory_order_relaxed); s != nullptr; s = s->next) {
    if (s != t_active) s->word.store(0, std::memory_order_relaxed);
  }
}

}  // namespace oxilsettingscache
