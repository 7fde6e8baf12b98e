// Until the bus invocation library is wired in, the message call sends nothing.
#include "yolconfig/YolConfig.h"

extern "C" YOLCONFIG_API void ts_yolMsg(int, const char*) {}
