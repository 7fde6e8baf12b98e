#ifndef YOLCONFIG_TESTS_SUPPORT_RECORDTEXT_H_
#define YOLCONFIG_TESTS_SUPPORT_RECORDTEXT_H_

// Test support: a listing as one line per record ("type name agent agentId
// agentHandle moduleId"), so that two listings compare as text and a
// failure shows both.

#include <list>
#include <sstream>
#include <string>

#include "yolconfig/YolConfig.h"

namespace testsupport {

inline std::string describeRecords(const std::list<ServiceTypeInfo>& records) {
  std::ostringstream out;
  for (const ServiceTypeInfo& r : records) {
    out << r.svcType << " " << r.svcName << " " << r.svcAgent << " " << r.agentId << " "
        << r.agentHandle << " " << r.moduleId << "\n";
  }
  return out.str();
}

}  // namespace testsupport

#endif  // YOLCONFIG_TESTS_SUPPORT_RECORDTEXT_H_
