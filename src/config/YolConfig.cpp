#include "yolconfig/YolConfig.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>

#include <cerrno>
#include <new>

#include "config/ServiceTypeScan.h"
std::atomic<YolConfig*> YolConfig::m_pInstance{nullptr};

YolConfig::YolConfig() = default;

// Public and a no-op: the accessor carries no state.
YolConfig& YolConfig::operator=(const YolConfig&) { return *this; }

namespace {

// The first call's path, kept out of instance() so that the call once the
// accessor exists is a load and a test, with no registers to save.
__attribute__((noinline)) YolConfig* createInstance(std::atomic<YolConfig*>& slot,
                                                    YolConfig* (*make)()) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*ACE_Static_Object_Lock::instance());
  // A guard whose acquire() failed holds nothing and releases nothing.
  if (!guard.locked()) return nullptr;
  if (YolConfig* existing = slot.load(std::memory_order_acquire)) return existing;
  YolConfig* created = make();
  if (created == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  slot.store(created, std::memory_order_release);
  return created;
}

}  // namespace

YolConfig* YolConfig::instance() {
  if (YolConfig* existing = m_pInstance.load(std::memory_order_acquire)) return existing;
  // The constructor is private: the lambda, a member's, may call it.
  return createInstance(m_pInstance, [] { return new (std::nothrow) YolConfig; });
}

// The accessor carries no state, so the scan needs nothing of `this`.
int YolConfig::getSvcTypeInfo(std::list<ServiceTypeInfo>& list) {
  return yolconfig::scanServiceTypes(list);
}

extern "C" YOLCONFIG_API int get_svcinfo(std::list<ServiceTypeInfo>* list) {
  if (list == nullptr) return -1;
  // The scan does not depend on the accessor, so it runs even when the
  // accessor cannot be created.
  YolConfig* accessor = YolConfig::instance();
  return accessor != nullptr ? accessor->getSvcTypeInfo(*list) : yolconfig::scanServiceTypes(*list);
}
