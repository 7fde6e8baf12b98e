// oxil-settings: writes and reads a settings store from the command line.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "SettingsCommands.h"
#include "cli/StoreProblem.h"
#include "cli/TerminalText.h"
#include "cli/UsageError.h"
#include "cli/WaitNotice.h"
#include "settingsdb/StoreLocation.h"

namespace {

// A raw string, so the backslashes in the escape list print as typed. A closing parenthesis
// directly followed by a double quote would end the literal early, so the text must not contain
// that pair.
constexpr char kFormatHelp[] = R"(
Settings file format:
  [/oxil/sac/services/alarm/]     a group; the path runs to the line's last ']'
  svctype = alarmsvc              an entry; repeated names are kept in order
  # comment, or ; comment         on lines of their own only
Bare texts lose leading and trailing blanks; write "..." with \" \\ \n \r \t
\xHH for empty texts, blanks at either end, control characters, or names with
'='. export writes exactly this form, and import of an export gives the same
store.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 usage.
Write -- before an argument that starts with '-'.

DB is an SQLite file, or a PostgreSQL connection string: a URI
(postgresql://USER@HOST/DBNAME) or key=value settings (host=HOST dbname=DBNAME);
write ./FILE for a file whose name starts like one (./dbname=x.db). On
PostgreSQL the database must exist; init creates the tables in it.)";

}  // namespace

// Declares the subcommands, parses once, then hands the filled variables to the one command
// chosen, whose return value becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{"Writes and reads a settings store (an SQLite file or a PostgreSQL database)."};
  app.name("oxil-settings");
  app.footer(kFormatHelp);
  // Exactly one subcommand must be given; the unconditional last return of main relies on this.
  app.require_subcommand(1);
  toolcli::addVersionFlag(app);

  // Shared by the subcommands: only one runs, so only its arguments are filled in and the rest
  // stay empty. CLI11 keeps references to these variables and writes to them during parse(), so
  // they have to outlive it.
  std::string db, file, group, name, value;
  // Optional, so that a NAME left out differs from one given as an empty text.
  std::optional<std::string> getName;

  CLI::App* init = app.add_subcommand("init", "Create the store if needed and its tables");
  // DB gets no file check here or in the other subcommands, as it may be a connection string or a
  // file that init has yet to create.
  init->add_option("DB", db, "store")->required();
  // Bound to the --force flag of both init and set; it stays false for a command run without it.
  bool force = false;
  init->add_flag("--force", force,
                 "add the settings tables to an SQLite file that already holds other tables, or "
                 "create a file whose name reads like a connection string");

  CLI::App* import = app.add_subcommand(
      "import",
      "Load a settings file (- for standard input) in one transaction; each of its groups "
      "replaces the store's group of that path, other groups stay");
  import->add_option("DB", db, "store (made by init)")->required();
  import->add_option("FILE", file, "settings file")->required();

  // `export` is a reserved word in C++, so this variable can't be named after its subcommand as
  // the others are.
  CLI::App* exportCmd = app.add_subcommand("export", "Print the whole store as a settings file");
  exportCmd->add_option("DB", db, "store")->required();

  CLI::App* set = app.add_subcommand(
      "set",
      "Set an entry: replaces the value of the group's last entry of NAME (the one the "
      "listing reads) or appends one; creates a missing group");
  // Positionals fill in the order they are added: "set s.db /a/ n v" gives db "s.db", group "/a/",
  // name "n" and value "v". Reordering these calls changes the command line.
  set->add_option("DB", db, "store (made by init)")->required();
  set->add_option("GROUP", group, "group path, e.g. /oxil/sac/services/alarm/")->required();
  set->add_option("NAME", name, "entry name")->required();
  set->add_option("VALUE", value, "value, taken as it is")->required();
  set->add_flag("--force", force,
                "create GROUP even when it is near an existing group: the same but for a leading "
                "or final '/', letter case or blanks at either end, or one typing error away");

  CLI::App* get = app.add_subcommand(
      "get",
      "Print a group as a settings file, or with NAME each value of that name, one per line "
      "(the last one counts)");
  get->add_option("DB", db, "store")->required();
  get->add_option("GROUP", group, "group path")->required();
  // Not required: without NAME, getName stays empty and getCommand() prints the whole group.
  get->add_option("NAME", getName, "entry name");

  std::string backup;
  CLI::App* restore = app.add_subcommand(
      "restore",
      "Replace an SQLite store's content with a backup's, safely while hosts read it; they "
      "then reload in full");
  restore->add_option("DB", db, "store (made by init)")->required();
  restore
      ->add_option("BACKUP", backup, "a settings store file, e.g. a copy made by sqlite3 .backup")
      ->required();

  CLI::App* renew = app.add_subcommand(
      "renew",
      "Make every host reload the whole store at its next lookup (after a restore by "
      "other means, such as pg_restore)");
  renew->add_option("DB", db, "store")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing a ParseError, so requests for help come through here
    // as well as real mistakes.
    return toolcli::usageError(app, e, argc, argv, oxilsettings::kToolUsage);
  }

  // On a terminal, a store that keeps the command waiting is named (a
  // frozen PostgreSQL server holds it up to the connect bound). Not while
  // an import reads the terminal itself.
  std::optional<toolcli::WaitNotice> notice;
  // The test goes by the FILE argument alone, so "import s.db -" gets no notice even when its
  // input is a pipe. The notice is declared outside this block so that it lives until the command
  // has returned.
  if (!(*import && file == "-")) {
    notice.emplace(
        "oxil-settings: " +
        toolcli::storeWaitText(
            toolcli::escapedText(oxilsettingsdb::locationForMessages(db), toolcli::Escape::kUtf8),
            db));
  }
  // The dereference matters: an App converts to true when its subcommand was parsed, while the
  // bare pointer is never null and would always choose init.
  if (*init) return oxilsettings::initCommand(db, force, std::cerr);
  if (*import) return oxilsettings::importCommand(db, file, std::cin, std::cerr);
  if (*exportCmd) return oxilsettings::exportCommand(db, std::cout, std::cerr);
  if (*restore) return oxilsettings::restoreCommand(db, backup, std::cerr);
  if (*renew) return oxilsettings::renewCommand(db, std::cerr);
  if (*set) return oxilsettings::setCommand(db, group, name, value, force, std::cerr);
  // Only get is left at this point. A new subcommand needs its own test above, or it would run as
  // get.
  return oxilsettings::getCommand(db, group, getName, std::cout, std::cerr);
}
