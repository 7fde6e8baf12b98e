#ifndef YOLCTL_COMMANDS_H_
#define YOLCTL_COMMANDS_H_

// The commands of yolctl over the library's public entry points. Each returns
// the exit status: 0 done, 1 the library reported failure (the reason is one
// line on `err`).

#include <iosfwd>
#include <string>

namespace yolctl {

enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

int listCommand(bool json, std::ostream& out, std::ostream& err);
int lookupCommand(const std::string& name, bool json, std::ostream& out, std::ostream& err);
// ts_yolMsg reports nothing, so neither can this: 0 once the call returned,
// with a note on `err` of where the message went.
int sendCommand(int code, const std::string& text, std::ostream& err);

}  // namespace yolctl

#endif  // YOLCTL_COMMANDS_H_
