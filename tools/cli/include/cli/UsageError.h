#ifndef YOLCONFIG_TOOLS_CLI_USAGEERROR_H_
#define YOLCONFIG_TOOLS_CLI_USAGEERROR_H_

// How the project's command-line tools report a usage error: CLI11's message,
// then one line that says what was most likely meant: an unknown command, an
// option given before its command, a mistyped option, or a value that starts
// with '-' and so was read as an option.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace toolcli {

// The project's version, as the build knows it.
const char* projectVersion();

// Gives `app` a --version flag that prints "NAME VERSION".
void addVersionFlag(CLI::App& app);

// The line to add after CLI11's message for `args` (the arguments after the
// program name), without its line end; empty when there is nothing to add.
std::string usageHint(CLI::App& app, const std::vector<std::string>& args);

// Reports `e` and returns the status to exit with: CLI11's own for --help and
// --version, `usageStatus` otherwise.
int usageError(CLI::App& app, const CLI::ParseError& e, int argc, char** argv, int usageStatus);

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_USAGEERROR_H_
