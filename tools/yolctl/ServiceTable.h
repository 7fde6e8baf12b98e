#ifndef YOLCTL_SERVICETABLE_H_
#define YOLCTL_SERVICETABLE_H_

// How yolctl shows the library's answers: aligned text for people, JSON for
// programs.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "yolconfig/YolConfig.h"

namespace yolctl {

// A header line and one line per record, columns aligned by character,
// numbers right-aligned; no trailing blanks. Texts show with control
// characters, '\' and bytes that are not UTF-8 escaped (\xHH, \\), so that a
// stored value can neither forge a row nor command the terminal. With
// `groups` (one per record, as serviceGroupPaths() gives them) a last column
// GROUP shows each record's group path.
std::string serviceTable(const std::list<ServiceTypeInfo>& records,
                         const std::vector<std::string>* groups = nullptr);

// A JSON array of {"type","name","agent","agentId","agentHandle","moduleId"}
// in list order, with "group" (null where unknown) when `groups` is given.
// Bytes that are not UTF-8 show as U+FFFD, since JSON can only carry
// Unicode text.
std::string serviceJson(const std::list<ServiceTypeInfo>& records,
                        const std::vector<std::string>* groups = nullptr);

// The answer of one lookup, as text or as {"name","agentId","moduleId"}.
std::string lookupText(std::uint16_t agentId, std::uint16_t moduleId);
std::string lookupJson(const std::string& name, std::uint16_t agentId, std::uint16_t moduleId);

}  // namespace yolctl

#endif  // YOLCTL_SERVICETABLE_H_
