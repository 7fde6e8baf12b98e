/*
 * Hands back a pointer that starts as its own address, hence non-null.
 */
#include "AccessorFloor.h"

#include <atomic>

namespace {
std::atomic<void*> g_pointer{&g_pointer};
}  // namespace

void* benchFloorInstance() {
  if (void* p = g_pointer.load(std::memory_order_acquire)) return p;
  return nullptr;
}
