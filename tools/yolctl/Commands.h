#ifndef YOLCTL_COMMANDS_H_
#define YOLCTL_COMMANDS_H_

// The commands of yolctl over the library's public entry points. Each returns
// the exit status: 0 done, 1 failed (the reason is one line on `err`).

#include <iosfwd>
#include <string>

namespace yolctl {

enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// With `long`, each service's group path too (read from the store).
int listCommand(bool json, bool withGroups, std::ostream& out, std::ostream& err);
int lookupCommand(const std::string& name, bool json, std::ostream& out, std::ostream& err);
// ts_yolMsg reports nothing, so neither can this: 0 once the call returned,
// with a note on `err` of where the message went; 1 without calling it when
// YOL_BUS_ENDPOINT is set but malformed.
int sendCommand(int code, const std::string& text, std::ostream& err);
// Whether this host's two settings work; 0 when all is well.
int checkCommand(bool json, std::ostream& out, std::ostream& err);

}  // namespace yolctl

#endif  // YOLCTL_COMMANDS_H_
