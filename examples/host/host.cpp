// A host program of the installed library, built by either route of the
// README (CMake's find_package, or pkg-config): prints the configured
// services, one per line (type, name, agent, agent id, agent handle, module
// id), and the file the library was loaded from. It reads the store that
// OXIL_SETTINGS_DB names, as every host does. The install check builds it
// both ways.
#include <dlfcn.h>
#include <yolconfig/YolConfig.h>

#include <iostream>

int main() {
  std::list<ServiceTypeInfo> records;
  YolConfig* config = YolConfig::instance();
  if (config == nullptr || config->getSvcTypeInfo(records) != 0) {
    std::cerr << "host: the listing failed\n";
    return 1;
  }
  for (const ServiceTypeInfo& r : records) {
    std::cout << r.svcType << ' ' << r.svcName << ' ' << r.svcAgent << ' ' << r.agentId << ' '
              << r.agentHandle << ' ' << r.moduleId << '\n';
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&get_svcinfo), &info) == 0 || info.dli_fname == nullptr) {
    std::cerr << "host: cannot tell where the library came from\n";
    return 1;
  }
  std::cout << "library " << info.dli_fname << '\n';
  return 0;
}
