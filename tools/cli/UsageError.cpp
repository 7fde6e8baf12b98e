#include "cli/UsageError.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/NearestName.h"

namespace toolcli {
namespace {

bool isDash(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// "-5" and "-1.5" are values (CLI11 reads them so), not options.
bool isNumber(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]));
}

std::string optionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

const CLI::Option* findOption(const CLI::App& scope, const std::string& arg) {
  const std::string name = optionName(arg);
  for (const CLI::Option* o : scope.get_options()) {
    for (const std::string& l : o->get_lnames()) {
      if ("--" + l == name) return o;
    }
    for (const std::string& s : o->get_snames()) {
      if ("-" + s == name) return o;
    }
  }
  return nullptr;
}

bool takesValue(const CLI::Option* option, const std::string& arg) {
  return option->get_items_expected_min() > 0 && arg.find('=') == std::string::npos;
}

std::vector<std::string> optionNames(const CLI::App& scope) {
  std::vector<std::string> names;
  for (const CLI::Option* o : scope.get_options()) {
    if (o->get_positional()) continue;
    if (!o->get_lnames().empty()) {
      names.push_back("--" + o->get_lnames().front());
    } else if (!o->get_snames().empty()) {
      names.push_back("-" + o->get_snames().front());
    }
  }
  return names;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::size_t positionalSlots(const CLI::App& scope) {
  std::size_t slots = 0;
  for (const CLI::Option* o : scope.get_options()) {
    if (o->get_positional())
      slots += static_cast<std::size_t>(std::max(1, o->get_items_expected_max()));
  }
  return slots;
}

// The option of `names` that `arg` most likely meant: a prefix of it or a
// name within two typing errors.
std::string closest(const std::string& arg, const std::vector<std::string>& names) {
  const std::string name = optionName(arg);
  std::string best;
  std::size_t bestDistance = 3;
  for (const std::string& candidate : names) {
    // Help is meant by a long option only ("--hlep"): any short one is one
    // letter from "-h".
    if (candidate == "-h" || (candidate == "--help" && name.rfind("--", 0) != 0)) continue;
    // "-j" for "--json": a short form of the long name's first letter.
    const bool shortForm = name.size() == 2 && name[1] != '-' && candidate.size() > 3 &&
                           candidate.compare(0, 3, "--" + name.substr(1)) == 0;
    const bool prefix = shortForm || (name.size() > 2 && candidate.rfind(name, 0) == 0);
    const std::size_t distance = prefix ? 1 : editDistance(name, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<CLI::App*> commandsOf(CLI::App& app) {
  return app.get_subcommands([](CLI::App*) { return true; });
}

CLI::App* commandNamed(CLI::App& app, const std::string& name) {
  for (CLI::App* command : commandsOf(app)) {
    if (command->get_name() == name) return command;
  }
  return nullptr;
}

std::vector<std::string> commandNames(CLI::App& app) {
  std::vector<std::string> names;
  for (CLI::App* command : commandsOf(app)) names.push_back(command->get_name());
  return names;
}

std::string commandList(CLI::App& app) { return joined(commandNames(app)); }

// The hint for `arg`, an option that `scope` does not know, where `filled`
// of the scope's positional slots hold a value.
std::string unknownOptionHint(const CLI::App& scope, const std::string& label,
                              const std::string& arg, std::size_t filled) {
  if (filled < positionalSlots(scope)) {
    return "An argument that starts with '-' is read as an option: if '" + arg +
           "' is a value, write -- before it.";
  }
  const std::vector<std::string> names = optionNames(scope);
  std::string hint = "'" + optionName(arg) + "' is no option of " + label;
  const std::string meant = closest(arg, names);
  if (!meant.empty()) hint += "; did you mean " + meant + "?";
  return hint + " (options: " + joined(names) + ")";
}

}  // namespace

const char* projectVersion() { return YOLCONFIG_VERSION; }

void addVersionFlag(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + projectVersion(),
                       "print the program's name and version and exit");
}

std::string usageHint(CLI::App& app, const std::vector<std::string>& args) {
  const bool hasCommands = !commandsOf(app).empty();
  const std::string program = app.get_name();
  // First the command and how many values the line gives it (after "--" too).
  CLI::App* command = nullptr;
  std::size_t filled = 0;
  for (std::size_t i = 0, dashes = args.size(); i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" && dashes == args.size()) {
      dashes = i;
      continue;
    }
    const bool value = i > dashes || !isDash(arg) || isNumber(arg);
    if (!value) {
      const CLI::Option* known = findOption(command != nullptr ? *command : app, arg);
      if (known != nullptr && takesValue(known, arg)) ++i;
      continue;
    }
    if (hasCommands && command == nullptr) {
      command = commandNamed(app, arg);
      if (command == nullptr) {
        const std::string meant = nearestName(arg, commandNames(app));
        return "unknown command '" + arg + "'" +
               (meant.empty() ? std::string() : "; did you mean " + meant + "?") +
               " (commands: " + commandList(app) + ")";
      }
    } else {
      ++filled;
    }
  }
  // Then the first option that is not known where it stands.
  bool afterCommand = !hasCommands;
  std::vector<std::string> early;  // unknown options before the command
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (!isDash(arg) || isNumber(arg)) {
      afterCommand = true;
      continue;
    }
    CLI::App& scope = afterCommand && command != nullptr ? *command : app;
    if (const CLI::Option* known = findOption(scope, arg)) {
      if (takesValue(known, arg)) ++i;
      continue;
    }
    if (!afterCommand) {
      early.push_back(arg);
      continue;
    }
    return unknownOptionHint(scope, command != nullptr ? command->get_name() : program, arg,
                             filled);
  }
  for (const std::string& arg : early) {
    std::vector<std::string> takers;
    for (CLI::App* c : commandsOf(app)) {
      if (findOption(*c, arg) != nullptr) takers.push_back(c->get_name());
    }
    if (takers.empty()) return unknownOptionHint(app, program, arg, 0);
    const std::string where = command != nullptr && findOption(*command, arg) != nullptr
                                  ? command->get_name()
                                  : takers.front();
    return "'" + optionName(arg) + "' goes after the command, as in: " + program + " " + where +
           " " + arg;
  }
  if (hasCommands && command == nullptr) return "Commands: " + commandList(app) + ".";
  return std::string();
}

int usageError(CLI::App& app, const CLI::ParseError& e, int argc, char** argv, int usageStatus) {
  if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string hint = usageHint(app, args);
  // CLI11 asks for a command before it looks at the options given instead;
  // the hint about those is then the whole story.
  const bool commandMissing = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
                              !commandsOf(app).empty() && app.get_subcommands().empty();
  const bool aboutOptions = !hint.empty() && hint.rfind("Commands: ", 0) != 0;
  if (hint.rfind("unknown command", 0) == 0 || (commandMissing && aboutOptions)) {
    std::cerr << app.get_name() << ": " << hint << "\nRun with --help for more information.\n";
    return usageStatus;
  }
  app.exit(e);
  if (!hint.empty()) std::cerr << hint << '\n';
  return usageStatus;
}

}  // namespace toolcli
