// A host program built against the installed package only: prints the
// listing, and the file the library was loaded from.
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
