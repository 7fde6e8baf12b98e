#ifndef YOLCTL_ARGUMENTS_H_
#define YOLCTL_ARGUMENTS_H_

// yolctl's command line as CLI11 is to read it.

#include <string>
#include <vector>

namespace yolctl {

// `args` (after the program name) with these readings made plain:
// - `send CODE TEXT`: TEXT is data, whatever it begins with ("-high load",
//   "-h", "--json"): no option is read after CODE. A "--" before CODE, or
//   between CODE and TEXT, is still taken and dropped. Only -h or --help
//   right after "send" asks for help.
// - `help [COMMAND]` is `[COMMAND] --help`.
// Sets `problem` (and returns `args` as they are) for an option that CLI11
// would take apart into flags, such as "-hx" (help, then "-x"): a value
// that starts with '-' needs a "--" before it; and for a second word after
// send's TEXT (a text with blanks that was not quoted).
std::vector<std::string> plainArguments(const std::vector<std::string>& args, std::string& problem);

}  // namespace yolctl

#endif  // YOLCTL_ARGUMENTS_H_
