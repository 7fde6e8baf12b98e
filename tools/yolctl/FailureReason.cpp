#include "FailureReason.h"

#include <cctype>

#include "bus/BusEndpoint.h"
#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"

namespace yolctl {
namespace {

using namespace OxilSetting;

constexpr char kDiagnostic[] = "YolConfig::getSvcTypeInfo() fail to init DBAPI.";

// Where the diagnostic line starts and ends in `captured` (end past its line end).
bool findDiagnostic(const std::string& captured, std::size_t& begin, std::size_t& end) {
  begin = captured.find(kDiagnostic);
  if (begin == std::string::npos) return false;
  end = captured.find('\n', begin);
  end = end == std::string::npos ? captured.size() : end + 1;
  return true;
}

// " (settings library code N; REASON)", leaving out of the reason what only
// says again what `summary` says.
std::string coded(int code, const std::string& reason, const char* summary) {
  std::string text = " (settings library code " + std::to_string(code);
  const std::string said = toolcli::detailBeyond(reason, summary);
  if (!said.empty()) text += "; " + said;
  return text + ")";
}

}  // namespace

std::optional<int> listingInitCode(const std::string& captured) {
  std::size_t begin, end;
  if (!findDiagnostic(captured, begin, end)) return std::nullopt;
  std::size_t i = begin + sizeof kDiagnostic - 1;
  const bool negative = i < end && captured[i] == '-';
  if (negative) ++i;
  if (i >= end || !std::isdigit(static_cast<unsigned char>(captured[i]))) return std::nullopt;
  long code = 0;
  for (; i < end && std::isdigit(static_cast<unsigned char>(captured[i])) && code < 1000000; ++i) {
    code = code * 10 + (captured[i] - '0');
  }
  return static_cast<int>(negative ? -code : code);
}

std::string withoutListingDiagnostic(const std::string& captured) {
  std::size_t begin, end;
  if (!findDiagnostic(captured, begin, end)) return captured;
  return captured.substr(0, begin) + captured.substr(end);
}

std::string storeText(const char* store) {
  if (store == nullptr) return "OXIL_SETTINGS_DB (not set)";
  return "OXIL_SETTINGS_DB=" +
         toolcli::escapedText(locationForMessages(store), toolcli::Escape::kUtf8);
}

std::string storeProblem(const std::string& location, int code, const std::string& reason) {
  const std::string shown = storeText(location.c_str());
  const bool postgres = storeBackendOf(location) == StoreBackend::kPostgres;
  switch (code) {
    case kSettingDbNotConfigured:
      return "no settings store is configured" + coded(code, reason, "") +
             ": set OXIL_SETTINGS_DB to the store: an SQLite file (make one with oxil-settings "
             "init and import) or a PostgreSQL connection string";
    case kSettingDbCannotOpen:
      if (postgres && !connectionStringProblem(location).empty()) {
        return "OXIL_SETTINGS_DB is not a valid PostgreSQL connection string (" +
               toolcli::escapedText(toolcli::oneLine(connectionStringProblem(location)),
                                    toolcli::Escape::kUtf8) +
               "): correct it (postgresql://USER@HOST/DBNAME or host=HOST dbname=DBNAME), or "
               "write ./FILE for a file whose name starts like one";
      }
      if (postgres) {
        return "the settings store cannot be opened" + coded(code, reason, "cannot open") +
               ": check that the server of " + shown +
               " runs and takes connections, that the database and the role exist, and the "
               "role's password (keep it in a password file, ~/.pgpass or PGPASSFILE)";
      }
      return "the settings store cannot be opened" + coded(code, reason, "cannot open") +
             ": check that " + shown + " names an existing, readable file";
    case kSettingDbNotSettingsDb:
      if (postgres) {
        return shown + " is not a settings store" + coded(code, reason, "not a settings store") +
               ": create its tables with 'oxil-settings init' on the database";
      }
      return shown + " is not a settings store" + coded(code, reason, "not a settings store") +
             ": point it at a store made with oxil-settings init";
    case kSettingDbQueryFailed:
      return "the settings store could not be read" + coded(code, reason, "read failed") +
             ": try again, and check " + shown;
    case kSettingDbTooLarge:
      return shown + " holds more than a reader may load" + coded(code, reason, "too large") +
             ": check that it names the right store, and remove what the platform does not read";
    case kSettingDbUnknownDatabase:
    case kSettingDbNotInitialized:
    case kSettingDbRefused:
      return "the settings library refused the listing" + coded(code, reason, "") +
             ": check that the platform's own liboxilsettingsdb is the one loaded";
    default:
      return "the settings library could not start" + coded(code, reason, "") + ": check " + shown;
  }
}

std::string listingFailureReason(const std::string& captured, const char* store,
                                 const std::string& reason) {
  const std::optional<int> code = listingInitCode(captured);
  if (!code) {
    return "reading the service groups from the settings store failed: check that " +
           storeText(store) + " names a complete settings store that can be read";
  }
  return storeProblem(store != nullptr ? store : "", *code, reason);
}

std::string sendNote(const char* endpoint, bool& usable) {
  usable = false;
  if (endpoint == nullptr || *endpoint == '\0') {
    return "YOL_BUS_ENDPOINT is not set, so the bus library had nowhere to post the message: set "
           "it to corbaloc::HOST:PORT/YolBus";
  }
  const std::string shown = toolcli::escapedText(endpoint, toolcli::Escape::kUtf8);
  std::string reason;
  const std::optional<oxilbus::BusEndpoint> parsed = oxilbus::parseBusEndpoint(endpoint, &reason);
  if (!parsed) {
    return "YOL_BUS_ENDPOINT=" + shown + " cannot work, so the message was not posted: " +
           toolcli::escapedText(toolcli::oneLine(reason), toolcli::Escape::kUtf8);
  }
  usable = true;
  std::string where;
  for (const oxilbus::BusAddress& a : parsed->addresses) {
    where += (where.empty() ? "" : ", then ") + std::string("host ") + a.host + " port " +
             std::to_string(a.port);
  }
  return "message handed to the bus library for YOL_BUS_ENDPOINT=" + shown + " (" + where +
         ", object key " + toolcli::escapedText(parsed->objectKey, toolcli::Escape::kUtf8) +
         "); it reports no outcome, so check the receiver (nothing arrives when no listener runs "
         "there)";
}

}  // namespace yolctl
