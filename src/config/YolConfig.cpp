#include "yolconfig/YolConfig.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>

#include <cerrno>
#include <new>

#include "config/ServiceTypeScan.h"

std::atomic<YolConfig*> YolConfig::m_pInstance{nullptr};

YolConfig::YolConfig() = default;

YolConfig& YolConfig::operator=(const YolConfig&) { return *this; }

YolConfig* YolConfig::instance() {
  if (YolConfig* existing = m_pInstance.load(std::memory_order_acquire)) return existing;

  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*ACE_Static_Object_Lock::instance());
  // A guard whose acquire() failed holds nothing and releases nothing.
  if (!guard.locked()) return nullptr;
  if (YolConfig* existing = m_pInstance.load(std::memory_order_acquire)) return existing;

  YolConfig* created = new (std::nothrow) YolConfig;
  if (created == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  m_pInstance.store(created, std::memory_order_release);
  return created;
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
