#ifndef YOLCONFIG_YOLCONFIG_H_
#define YOLCONFIG_YOLCONFIG_H_

// Service configuration access and bus messaging for platform hosts.
//
// All entry points are synchronous and may run at once on any threads; a
// caller must not hand the same list or result variables to two concurrent
// calls. Nothing here throws on its own, but std::bad_alloc, the stream
// exceptions a host asked std::cout for and exceptions of the platform
// libraries underneath pass through to the caller.
//
// Host, this library and the platform libraries must be built against one and
// the same C++ standard library: std::list and std::string cross the boundary.

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "yolconfig/export.h"

// One configured service type. Records of the listing always carry non-empty
// strings; the three numbers are the low 16 bits of the settings' values.
// The layout and every member name are part of the platform's interface.
// Frozen: the name, relied on by the platform's callers.
struct ServiceTypeInfo {
  std::uint16_t agentId;      // "agentid" of the serving agent group; 0 if none matched
  std::uint16_t agentHandle;  // "agenthandle" of that agent group; 0 if none matched
  std::uint16_t moduleId;     // "moduleid" of the service group; 1 when it has none
  std::string svcType;        // "svctype" of the service group
  std::string svcName;        // last component of the service group's path
  std::string svcAgent;       // "svcagent": the name of the serving agent group
};

// The process's configuration accessor. It carries no state: one instance,
// created on first use and never destroyed.
// Frozen: the name, relied on by the platform's callers.
class YOLCONFIG_API YolConfig {
 public:
  // Public and a no-op, as the platform's callers expect it.
  // Frozen: the name, relied on by the platform's callers.
  YolConfig& operator=(const YolConfig&);

  // The one accessor. Null when it does not exist yet and cannot be created
  // now (the process-wide lock cannot be taken, or memory ran out: errno is
  // then ENOMEM); a later call tries again. Lock-free once created.
  // Frozen: the name, relied on by the platform's callers.
  static YolConfig* instance();

  // Appends one record per configured service type to `list` and joins in the
  // agent ids and handles, also into records the list held before. Returns 0,
  // or -1 when the settings database cannot be read. A failed initialisation
  // writes one line to std::cout, "YolConfig::getSvcTypeInfo() fail to init
  // DBAPI." and the code in decimal, whatever format the host set on the
  // stream; a SIGPIPE that this write raises never reaches the process. A
  // failed write leaves std::cout as any write does, and what the host's
  // exception mask on it asks for passes through to the caller.
  // Frozen: the name, relied on by the platform's callers.
  int getSvcTypeInfo(std::list<ServiceTypeInfo>& list);

 private:
  YolConfig();

  // Frozen: the name, relied on by the platform's callers.
  static std::atomic<YolConfig*> m_pInstance;
};

extern "C" {

// getSvcTypeInfo() on the caller's list, for callers that do not use the
// class. A null list returns -1 and does nothing else.
// Frozen: the name, relied on by the platform's callers.
YOLCONFIG_API int get_svcinfo(std::list<ServiceTypeInfo>* list);

// Reads the agent id and module id of the service `name` from the settings
// cache. Returns 0 with both written, or -1 with neither touched (null
// name, or an answer without "agentid" or "moduleid"). With the platform's
// settings cache (settingscache/Setting.h), an answer lacks them only for an
// unknown service (or a name that is empty or holds '/') and for a service
// without a serving agent group: a service group without "moduleid" is
// answered with module 1, as the listing counts it, and an agent group
// without "agentid" with agent id 0, so both give 0.
// Frozen: the name, relied on by the platform's callers.
YOLCONFIG_API int get_svcinfo_new(const char* name, std::uint16_t* agentId,
                                  std::uint16_t* moduleId);

// Posts `code` and `text` to the platform's message operation over the bus.
// Reports nothing; a null text sends nothing.
// Frozen: the name, relied on by the platform's callers.
YOLCONFIG_API void ts_yolMsg(int code, const char* text);

}  // extern "C"

#endif  // YOLCONFIG_YOLCONFIG_H_
