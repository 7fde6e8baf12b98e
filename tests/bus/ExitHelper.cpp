// A host that calls ts_yolMsg at the edges of its life, for the exit tests:
//   bus_exit_helper handler   an exit handler registered before the first call
//                             sends once more while the process exits
//   bus_exit_helper threads   threads keep sending while main returns
// YOL_BUS_ENDPOINT names the peer. Exits 0 unless something crashes.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "yolconfig/YolConfig.h"

namespace {

void sendFromExitHandler() { ts_yolMsg(2, "from an exit handler"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "handler") == 0) {
    std::atexit(sendFromExitHandler);
    ts_yolMsg(1, "first use");
    return 0;
  }
  if (std::strcmp(argv[1], "threads") == 0) {
    for (int i = 0; i < 4; ++i) {
      std::thread([i] {
        for (;;) ts_yolMsg(i, "from a thread that outlives main");
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  return 2;
}
