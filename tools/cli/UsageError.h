#ifndef YOLCONFIG_TOOLS_CLI_USAGEERROR_H_
#define YOLCONFIG_TOOLS_CLI_USAGEERROR_H_

// How the project's command-line tools report a usage error: CLI11's message,
// made clearer for an unknown command and for an argument that starts with
// '-' but is no option.

#include <CLI/CLI.hpp>
#include <initializer_list>
#include <iostream>
#include <string>

namespace toolcli {

// The first non-option argument when it names no command of `app`, else "".
// (CLI11 reads an unknown command as a stray argument.)
inline std::string unknownCommand(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg[0] == '-') continue;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      if (command->get_name() == arg) return std::string();
    }
    return arg;
  }
  return std::string();
}

// Whether an argument looks like an option the tool does not know.
inline bool hasDashArgument(int argc, char** argv, std::initializer_list<const char*> known) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") continue;
    bool isKnown = false;
    for (const char* flag : known) isKnown = isKnown || arg == flag;
    if (!isKnown) return true;
  }
  return false;
}

// Reports `e` and returns the status to exit with: CLI11's own for --help,
// `usageStatus` otherwise. `commands` lists the tool's commands for the
// unknown-command message; `knownFlags` are the options it takes.
inline int usageError(CLI::App& app, const CLI::ParseError& e, int argc, char** argv,
                      const char* commands, std::initializer_list<const char*> knownFlags,
                      int usageStatus) {
  if (e.get_exit_code() == 0) return app.exit(e);  // --help
  const std::string unknown = unknownCommand(app, argc, argv);
  if (!unknown.empty()) {
    std::cerr << app.get_name() << ": unknown command '" << unknown << "' (commands: " << commands
              << ")\n"
              << "Run with --help for more information.\n";
    return usageStatus;
  }
  app.exit(e);
  if (hasDashArgument(argc, argv, knownFlags)) {
    std::cerr << "An argument that starts with '-' is read as an option: write -- before it.\n";
  }
  return usageStatus;
}

}  // namespace toolcli

#endif  // YOLCONFIG_TOOLS_CLI_USAGEERROR_H_
