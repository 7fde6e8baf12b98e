// Until the settings cache is wired in, every lookup fails.
#include "yolconfig/YolConfig.h"

extern "C" YOLCONFIG_API int get_svcinfo_new(const char*, std::uint16_t*, std::uint16_t*) {
  return -1;
}
