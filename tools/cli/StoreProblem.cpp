#include "cli/StoreProblem.h"

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"
#include "settingsdb/StoreTuning.h"

namespace toolcli {
namespace {

using namespace oxilsettingsdb;
using K = StoreKind;

// clang-format off
constexpr StoreProblemRow kYolctlRows[] = {
    {kSettingDbNotConfigured, K::kAny, false, "",
     "no settings store is configured{detail}: set OXIL_SETTINGS_DB to the store: an SQLite file "
     "(make one with oxil-settings init and import) or a PostgreSQL connection string"},
    {kSettingDbCannotOpen, K::kPostgres, true, "",
     "OXIL_SETTINGS_DB is not a valid PostgreSQL connection string ({malformed}): correct it "
     "(postgresql://USER@HOST/DBNAME or host=HOST dbname=DBNAME), or write ./FILE for a file "
     "whose name starts like one"},
    {kSettingDbCannotOpen, K::kPostgres, false, "cannot open",
     "the settings store cannot be opened{detail}: check that the server of "
     "OXIL_SETTINGS_DB={store} runs and takes connections, that the database and the role "
     "exist, and the role's password (keep it in a password file, ~/.pgpass or PGPASSFILE)"},
    {kSettingDbCannotOpen, K::kFile, true, "cannot open",
     "the settings store cannot be opened{detail}: OXIL_SETTINGS_DB={store} is taken for the "
     "path of an SQLite file, yet {malformed}: if it is meant as a PostgreSQL connection string, "
     "correct it (postgresql://USER@HOST/DBNAME or host=HOST dbname=DBNAME)"},
    {kSettingDbCannotOpen, K::kAny, false, "cannot open",
     "the settings store cannot be opened{detail}: check that OXIL_SETTINGS_DB={store} names an "
     "existing, readable file"},
    {kSettingDbNotSettingsDb, K::kPostgres, false, "not a settings store",
     "OXIL_SETTINGS_DB={store} is not a settings store{detail}: create its tables with "
     "'oxil-settings init' on the database"},
    {kSettingDbNotSettingsDb, K::kAny, false, "not a settings store",
     "OXIL_SETTINGS_DB={store} is not a settings store{detail}: point it at a store made with "
     "oxil-settings init"},
    {kSettingDbQueryFailed, K::kAny, false, "read failed",
     "the settings store could not be read{detail}: try again, and check "
     "OXIL_SETTINGS_DB={store}"},
    {kSettingDbTooLarge, K::kAny, false, "too large",
     "OXIL_SETTINGS_DB={store} holds more than a reader may load{detail}: check that it names the "
     "right store, and remove what the platform does not read"},
    {kSettingDbUnknownDatabase, K::kAny, false, "",
     "the settings library refused the listing{detail}: check that the platform's own "
     "liboxilsettingsdb is the one loaded"},
    {kSettingDbNotInitialized, K::kAny, false, "",
     "the settings library refused the listing{detail}: check that the platform's own "
     "liboxilsettingsdb is the one loaded"},
    {kSettingDbRefused, K::kAny, false, "",
     "the settings library refused the listing{detail}: check that the platform's own "
     "liboxilsettingsdb is the one loaded"},
    {kAnyCode, K::kAny, false, "",
     "the settings library could not start{detail}: check OXIL_SETTINGS_DB={store}"},
};

constexpr StoreProblemRow kOxilSettingsRows[] = {
    {kSettingDbCannotOpen, K::kPostgres, true, "",
     "cannot open settings store: not a valid PostgreSQL connection string ({malformed}): correct "
     "it (postgresql://USER@HOST/DBNAME or host=HOST dbname=DBNAME), or write ./FILE for a file "
     "whose name starts like one"},
    {kSettingDbCannotOpen, K::kPostgres, false, "cannot open",
     "cannot open settings store {store}{detail}: check the server, the database, the role and its "
     "password (a password file or PGPASSWORD keeps it off the command line)"},
    {kSettingDbNotSettingsDb, K::kPostgres, false, "not a settings store",
     "{store} is not a settings store{detail}: create its tables with 'oxil-settings init' on the "
     "database"},
    {kSettingDbCannotOpen, K::kFile, false, "cannot open",
     "cannot open settings store {store}{detail}: check the path and its permissions, or create the "
     "store with 'oxil-settings init {store}'"},
    {kSettingDbNotSettingsDb, K::kFile, false, "not a settings store",
     "{store} is not a settings store{detail}: create one with 'oxil-settings init' on a new file"},
    {kSettingDbQueryFailed, K::kFile, false, "read failed",
     "reading settings store {store} failed{detail}: try again; a journal left by an interrupted "
     "write is recovered by any write, for example 'oxil-settings set'"},
    {kSettingDbTooLarge, K::kAny, false, "too large",
     "{store} holds more than a reader may load{detail}"},
    {kAnyCode, K::kAny, false, "", "settings store {store} failed{detail}"},
};
// clang-format on

bool matches(const StoreProblemRow& row, int code, bool postgres) {
  if (row.code != kAnyCode && row.code != code) return false;
  if (row.kind == K::kPostgres && !postgres) return false;
  return row.kind != K::kFile || !postgres;
}

std::string detailText(DetailForm form, int code, const std::string& reason, const char* summary) {
  const std::string said = detailBeyond(reason, summary);
  if (form == DetailForm::kReasonOnly) return said.empty() ? std::string() : " (" + said + ")";
  std::string text = " (settings library code " + std::to_string(code);
  if (!said.empty()) text += "; " + said;
  return text + ")";
}

}  // namespace

const StoreProblemWording kYolctlStoreWording = {kYolctlRows, std::size(kYolctlRows),
                                                 DetailForm::kWithCode};
const StoreProblemWording kOxilSettingsStoreWording = {
    kOxilSettingsRows, std::size(kOxilSettingsRows), DetailForm::kReasonOnly};

std::string storeProblem(const std::string& location, int code, const std::string& reason,
                         const StoreProblemWording& wording) {
  const bool postgres = storeBackendOf(location) == StoreBackend::kPostgres;
  std::string malformed;
  const StoreProblemRow* row = nullptr;
  for (std::size_t i = 0; i < wording.count && row == nullptr; ++i) {
    const StoreProblemRow& candidate = wording.rows[i];
    if (!matches(candidate, code, postgres)) continue;
    if (candidate.malformedOnly) {
      // A PostgreSQL location is a malformed connection string; a file path
      // may read like a mistyped one.
      if (!postgres && candidate.kind != K::kFile) continue;
      malformed = postgres ? connectionStringProblem(location) : connectionStringLook(location);
      if (malformed.empty()) continue;
    }
    row = &candidate;
  }
  if (row == nullptr) return "settings library code " + std::to_string(code);
  // A newer release's store is no mistake to mend by making a store.
  if (code == kSettingDbNotSettingsDb && reason.find(kNewerReleaseReason) != std::string::npos) {
    return escapedText(locationForMessages(location), Escape::kUtf8) + " is a settings store " +
           escapedText(oneLine(reason.substr(reason.find(kNewerReleaseReason))), Escape::kUtf8) +
           ": read it with hosts and tools of that release or a later one";
  }
  // Placeholders are replaced in the row's text only, never in what they
  // stand for.
  std::string line;
  for (std::string_view text = row->text; !text.empty();) {
    const std::size_t open = text.find('{');
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      line.append(text);
      break;
    }
    line.append(text.substr(0, open));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (name == "store") {
      line += escapedText(locationForMessages(location), Escape::kUtf8);
    } else if (name == "detail") {
      line += detailText(wording.detail, code, reason, row->summary);
    } else if (name == "malformed") {
      line += escapedText(oneLine(malformed), Escape::kUtf8);
    } else {
      line.append(text.substr(open, close - open + 1));
    }
    text.remove_prefix(close + 1);
  }
  return line;
}

std::string storeWaitText(const std::string& shown, const std::string& location) {
  std::string line = "waiting for the settings store " + shown;
  if (storeBackendOf(location) == StoreBackend::kPostgres) {
    const std::chrono::seconds bound = pgTimeoutFrom(std::getenv(kPgTimeoutVariable));
    line += " to answer (a silent server is given up after the connect or statement bound, " +
            std::string(kPgTimeoutVariable) + ": " + std::to_string(bound.count()) + " s)";
  } else {
    line += " (at most 2 s for a lock, 10 s for a read)";
  }
  return line + "...";
}

}  // namespace toolcli
