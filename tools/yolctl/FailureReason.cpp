#include "FailureReason.h"

#include <cctype>
#include <cstdlib>

namespace yolctl {
namespace {

constexpr char kDiagnostic[] = "YolConfig::getSvcTypeInfo() fail to init DBAPI.";

// The settings database library's failure codes (its SettingDbCodes.h); yolctl
// sees them only as the number in the listing's diagnostic line.
enum : int {
  kNotConfigured = 1,
  kCannotOpen = 2,
  kNotSettingsDb = 3,
  kUnknownDatabase = 4,
  kNotInitialized = 5,
  kRefused = 6,
  kQueryFailed = 7,
};

std::string storeText(const char* store) {
  return store == nullptr ? std::string("OXIL_SETTINGS_DB (not set)")
                          : "OXIL_SETTINGS_DB=" + std::string(store);
}

// Where the diagnostic line starts and ends in `captured` (end past its line end).
bool findDiagnostic(const std::string& captured, std::size_t& begin, std::size_t& end) {
  begin = captured.find(kDiagnostic);
  if (begin == std::string::npos) return false;
  end = captured.find('\n', begin);
  end = end == std::string::npos ? captured.size() : end + 1;
  return true;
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

std::string listingFailureReason(const std::string& captured, const char* store) {
  const std::optional<int> code = listingInitCode(captured);
  if (!code) {
    return "reading the service groups from the settings store failed: check that " +
           storeText(store) + " names a complete settings store that can be read";
  }
  const std::string coded = " (settings library code " + std::to_string(*code) + ")";
  switch (*code) {
    case kNotConfigured:
      return "no settings store is configured" + coded +
             ": set OXIL_SETTINGS_DB to the store file (make one with oxil-settings init and "
             "import)";
    case kCannotOpen:
      return "the settings store cannot be opened" + coded + ": check that " + storeText(store) +
             " names an existing, readable file";
    case kNotSettingsDb:
      return storeText(store) + " is not a settings store" + coded +
             ": point it at a store made with oxil-settings init";
    case kQueryFailed:
      return "the settings store could not be read" + coded +
             " (busy for too long, or an I/O error): try again, and check " + storeText(store);
    case kUnknownDatabase:
    case kNotInitialized:
    case kRefused:
      return "the settings library refused the listing" + coded +
             ": check that the platform's own liboxilsettingsdb is the one loaded";
    default:
      return "the settings library could not start" + coded + ": check " + storeText(store);
  }
}

std::string lookupFailureReason(const std::string& name, const char* store) {
  if (store == nullptr || *store == '\0') {
    return "no agent id and module id for service " + name +
           ": OXIL_SETTINGS_DB is not set; point it at the settings store";
  }
  return "no agent id and module id for service " + name + ": check that " + storeText(store) +
         " holds the group /oxil/sac/services/" + name +
         "/ and that its \"svcagent\" names an agent group with \"agentid\"";
}

std::string sendNote(const char* endpoint) {
  if (endpoint == nullptr || *endpoint == '\0') {
    return "YOL_BUS_ENDPOINT is not set, so the bus library had nowhere to post the message: set "
           "it to corbaloc::HOST:PORT/YolBus";
  }
  return "message handed to the bus library for YOL_BUS_ENDPOINT=" + std::string(endpoint) +
         "; it reports no outcome, so check the receiver (nothing arrives when no listener runs "
         "there)";
}

}  // namespace yolctl
