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
                          : "OXIL_SETTINGS_DB=" + locationWithoutPassword(store);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The end of a key=value value that starts at `at`: a quoted value runs to
// its closing quote (backslash escapes inside), a bare one to white space.
std::size_t valueEnd(const std::string& text, std::size_t at) {
  if (at < text.size() && text[at] == '\'') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '\'') {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = at;
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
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

std::string locationWithoutPassword(const std::string& location) {
  std::string out = location;
  if (startsWith(out, "postgresql://") || startsWith(out, "postgres://")) {
    const std::size_t hostStart = out.find("://") + 3;
    const std::size_t authorityEnd = out.find_first_of("/?", hostStart);
    const std::size_t at =
        out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
    if (at != std::string::npos && at >= hostStart) {
      const std::size_t colon = out.find(':', hostStart);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    // A password among the query parameters.
    for (std::size_t p = out.find('?'); p != std::string::npos; p = out.find('&', p + 1)) {
      if (out.compare(p + 1, 9, "password=") != 0) continue;
      const std::size_t start = p + 10;
      const std::size_t end = out.find('&', start);
      out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
    }
    return out;
  }
  // key=value: every "password" key, with or without blanks around '='.
  for (std::size_t k = out.find("password"); k != std::string::npos;
       k = out.find("password", k + 1)) {
    if (k > 0 && !std::isspace(static_cast<unsigned char>(out[k - 1]))) continue;
    std::size_t i = k + 8;
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    out.replace(i, valueEnd(out, i) - i, "***");
  }
  return out;
}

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
