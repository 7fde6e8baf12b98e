#ifndef YOLCTL_SERVICETABLE_H_
#define YOLCTL_SERVICETABLE_H_

// How yolctl shows the library's answers: aligned text for people, JSON for
// programs.

#include <cstdint>
#include <list>
#include <string>

#include "yolconfig/YolConfig.h"

namespace yolctl {

// A header line and one line per record, columns aligned by byte count,
// numbers right-aligned; no trailing blanks.
std::string serviceTable(const std::list<ServiceTypeInfo>& records);

// A JSON array of {"type","name","agent","agentId","agentHandle","moduleId"}
// in list order. Bytes that are not UTF-8 show as U+FFFD, since JSON can
// only carry Unicode text.
std::string serviceJson(const std::list<ServiceTypeInfo>& records);

// The answer of one lookup, as text or as {"name","agentId","moduleId"}.
std::string lookupText(std::uint16_t agentId, std::uint16_t moduleId);
std::string lookupJson(const std::string& name, std::uint16_t agentId, std::uint16_t moduleId);

}  // namespace yolctl

#endif  // YOLCTL_SERVICETABLE_H_
