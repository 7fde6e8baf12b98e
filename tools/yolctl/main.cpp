// yolctl: the library's three calls from the command line, as a host uses them.
#include <CLI/CLI.hpp>
#include <charconv>
#include <exception>
#include <iostream>
#include <string>

#include "Commands.h"
#include "cli/UsageError.h"

namespace {

constexpr char kFooter[] = R"(
Settings (read by the libraries underneath, not by yolctl):
  OXIL_SETTINGS_DB   the settings store file, for list and lookup
  YOL_BUS_ENDPOINT   where send posts to: corbaloc::HOST:PORT/YolBus

Exit status: 0 done, 1 the library reported failure (the reason is one line on
standard error), 2 usage error.)";

constexpr char kSendFooter[] = R"(
The library reports nothing back, so exit status 0 means that the call
returned, not that the message arrived: look at the receiver (for example
yolbus-listen). A note on standard error says where the message was handed
to, or that YOL_BUS_ENDPOINT is not set. A CODE that is not an integer is a usage error (2). CODE may
be negative (send -1 TEXT); write -- before a TEXT that starts with '-'.)";

// Decimal only, the whole text, within int: "010" is ten, "0x10" is refused.
bool parseCode(const std::string& text, int& code) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, code);
  return error == std::errc() && stop == end && begin != end;
}

int usageError(CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  return toolcli::usageError(app, e, argc, argv, "list, lookup, send", {"-h", "--help", "--json"},
                             yolctl::kExitUsage);
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Lists the configured services, looks one up, or posts a message, through "
      "libyolconfig."};
  app.name("yolctl");
  app.footer(kFooter);
  app.require_subcommand(1);

  bool json = false;
  std::string name, codeText, text;

  CLI::App* list = app.add_subcommand(
      "list",
      "Print the configured services: type, name, agent, agent id, agent handle, "
      "module id");
  list->add_flag("--json", json, "print a JSON array instead of a table");

  CLI::App* lookup =
      app.add_subcommand("lookup", "Print the agent id and module id of the service NAME");
  lookup->add_option("NAME", name, "service name, e.g. alarm")->required();
  lookup->add_flag("--json", json, "print a JSON object instead of text");

  CLI::App* send = app.add_subcommand(
      "send", "Post CODE and TEXT to the platform's message operation over the bus");
  send->footer(std::string(kSendFooter) + kFooter);
  send->add_option("CODE", codeText, "integer code, e.g. 7 or -1")->required();
  send->add_option("TEXT", text, "message text")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return usageError(app, e, argc, argv);
  }

  try {
    if (*list) return yolctl::listCommand(json, std::cout, std::cerr);
    if (*lookup) return yolctl::lookupCommand(name, json, std::cout, std::cerr);
    int code = 0;
    if (!parseCode(codeText, code)) {
      std::cerr << "yolctl: CODE must be a decimal integer within -2147483648..2147483647, not '"
                << codeText << "'\nRun with --help for more information.\n";
      return yolctl::kExitUsage;
    }
    return yolctl::sendCommand(code, text, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "yolctl: the library call failed: " << e.what() << '\n';
    return yolctl::kExitFailed;
  }
}
