// yolctl: the library's three calls from the command line, as a host uses
// them, and a check of this host's settings.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Commands.h"
#include "cli/UsageError.h"

namespace {

// The statuses promised here have to agree with kExitFailed and kExitUsage, which main returns.
constexpr char kFooter[] = R"(
Settings (read by the libraries underneath, not by yolctl):
  OXIL_SETTINGS_DB   the settings store, for list, lookup and check: an SQLite
                     file, or a PostgreSQL connection string
                     (postgresql://USER@HOST/DBNAME or host=HOST dbname=DBNAME)
  YOL_BUS_ENDPOINT   where send posts to: corbaloc::HOST:PORT/YolBus

Exit status: 0 done, 1 failed (the reason is one line on standard error),
2 usage error. Run 'yolctl help COMMAND' (or 'yolctl COMMAND --help') for a
command's own help.)";

constexpr char kSendFooter[] = R"(
The library reports nothing back, so exit status 0 means that the call
returned, not that the message arrived: look at the receiver (for example
yolbus-listen). A note on standard error says where the message was handed
to, or that YOL_BUS_ENDPOINT is not set. Exit status 1, with the cause, when
the bus surely did not deliver it: a YOL_BUS_ENDPOINT that is set but
malformed (nothing is posted), no listener at any of its addresses (the
connection was refused, or none opened), or a peer that answers that it has
no object of the endpoint's key (OBJECT_NOT_EXIST). A CODE that is not a
decimal integer is a usage error (2). CODE may be negative (send -1 TEXT).
TEXT is taken as it is, whatever it begins with ("-high load" too): no option
is read after CODE.)";

constexpr char kCheckFooter[] = R"(
Checks OXIL_SETTINGS_DB (which store it names, without a password; whether it
opens and holds the settings tables; how many groups, services and agents;
whether the change check is the fast one; on PostgreSQL, the server line:
the primary, which takes writes, or a hot standby; the change log line:
whether a reload after a change reads only what changed or the whole store;
for a PostgreSQL location of several hosts, a line per server, each asked
alone: whether it answers, primary or hot standby, its cluster and timeline,
and a note on a primary of an older history than another server of its
cluster, two primaries of one history, or servers of different clusters)
and YOL_BUS_ENDPOINT (whether it parses, whether a TCP connection to it
opens, and whether the peer serves its object key, asked with a GIOP
LocateRequest; no message is sent). A note names each of
OXIL_SETTINGS_PG_TIMEOUT, OXIL_SETTINGS_STALE_IF_ERROR and
OXIL_SETTINGS_FRESHNESS whose value the libraries cannot read, and what
they use instead. Exit status 0 when all is well, 1 with the first problem
on standard error.)";

// Decimal only, the whole text, within int: "010" is ten, "0x10" is refused.
bool parseCode(const std::string& text, int& code) {
  // from_chars takes a leading '-' but no '+', so a '+' is stepped over first: "+7" gives 7.
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, code);
  // Requiring the parse to stop at the end refuses "0x10", where it stops at the 'x' after reading
  // 0. 2147483648 fails with an out-of-range error, and an empty text or a lone "+" has no digits
  // to read.
  return error == std::errc() && stop == end && begin != end;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Lists the configured services, looks one up, posts a message, through libyolconfig; "
      "or checks this host's settings."};
  app.name("yolctl");
  app.footer(kFooter);
  app.require_subcommand(1);
  toolcli::addVersionFlag(app);

  bool json = false;
  bool withGroups = false;
  std::string name, codeText, text;

  CLI::App* list = app.add_subcommand(
      "list",
      "Print the configured services: type, name, agent, agent id, agent handle, "
      "module id");
  list->add_flag("--json", json, "print a JSON array instead of a table");
  list->add_flag("--long", withGroups,
                 "also each service's group path (GROUP column; \"group\" in JSON)");

  CLI::App* lookup =
      app.add_subcommand("lookup", "Print the agent id and module id of the service NAME");
  lookup->add_option("NAME", name, "service name, e.g. alarm")->required();
  lookup->add_flag("--json", json, "print a JSON object instead of text");

  CLI::App* send = app.add_subcommand(
      "send", "Post CODE and TEXT to the platform's message operation over the bus");
  send->footer(kSendFooter);
  // Read as text and parsed below, so that a bad CODE gets its own message.
  send->add_option("CODE", codeText, "integer code, e.g. 7 or -1")->required()->type_name("INT");
  send->add_option("TEXT", text, "message text")->required();

  CLI::App* check = app.add_subcommand(
      "check", "Tell whether this host is set up: the settings store and the bus endpoint");
  check->footer(kCheckFooter);
  check->add_flag("--json", json, "print a JSON object instead of text");

  std::string problem;
  std::vector<std::string> args = yolctl::plainArguments(
      std::vector<std::string>(argv + std::min(argc, 1), argv + argc), problem);
  if (!problem.empty()) {
    std::cerr << "yolctl: " << problem << "\nRun with --help for more information.\n";
    return yolctl::kExitUsage;
  }
  std::vector<char*> words{argc > 0 ? argv[0] : const_cast<char*>("yolctl")};
  for (std::string& arg : args) words.push_back(arg.data());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    return toolcli::usageError(app, e, static_cast<int>(words.size()), words.data(),
                               yolctl::kExitUsage);
  }

  try {
    if (*list) return yolctl::listCommand(json, withGroups, std::cout, std::cerr);
    if (*lookup) return yolctl::lookupCommand(name, json, std::cout, std::cerr);
    if (*check) return yolctl::checkCommand(json, std::cout, std::cerr);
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
