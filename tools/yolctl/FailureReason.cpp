/*
 * Words the messages for a failed store listing and for a message that was sent. The library's
 * listing reports its error code only in printed text, so findDiagnostic finds that line,
 * listingInitCode reads the number behind it and listingFailureReason explains it.
 * withoutListingDiagnostic cuts out the same line, so the explanation has to be built from the
 * captured text as it was before the cut. sendNote stands apart and works from the endpoint
 * setting alone.
 */
#include "FailureReason.h"

#include <cctype>

#include "bus/BusEndpoint.h"
#include "cli/StoreProblem.h"
#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreLocation.h"

namespace yolctl {
namespace {

using namespace oxilsettingsdb;

// Has to match the printed text to the last character, because the code is read from directly
// behind the full stop. If it differs, no code is found and the line is not cut out.
constexpr char kDiagnostic[] = "YolConfig::getSvcTypeInfo() fail to init DBAPI.";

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
  // sizeof counts the terminating zero, hence the - 1.
  std::size_t i = begin + sizeof kDiagnostic - 1;
  const bool negative = i < end && captured[i] == '-';
  if (negative) ++i;
  // The cast is needed because std::isdigit is undefined for negative char values.
  if (i >= end || !std::isdigit(static_cast<unsigned char>(captured[i]))) return std::nullopt;
  long code = 0;
  // The limit keeps a long run of digits from overflowing: the last step starts from at most
  // 999999, so the result is at most 9999999, which fits an int. "12345678" is read as 1234567.
  for (; i < end && std::isdigit(static_cast<unsigned char>(captured[i])) && code < 1000000; ++i) {
    code = code * 10 + (captured[i] - '0');
  }
  return static_cast<int>(negative ? -code : code);
}

std::string withoutListingDiagnostic(const std::string& captured) {
  std::size_t begin, end;
  if (!findDiagnostic(captured, begin, end)) return captured;
  // Text on both sides survives: "a", the diagnostic line and "b" become "a" and "b".
  return captured.substr(0, begin) + captured.substr(end);
}

std::string storeText(const char* store) {
  if (store == nullptr) return std::string(kSettingsDbVariable) + " (not set)";
  return std::string(kSettingsDbVariable) + "=" +
         toolcli::escapedText(locationForMessages(store), toolcli::Escape::kUtf8);
}

std::string storeProblem(const std::string& location, int code, const std::string& reason) {
  return toolcli::storeProblem(location, code, reason, toolcli::kYolctlStoreWording);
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
  // Cleared first, so both early returns leave it false. An unset and a malformed endpoint look
  // alike in `usable`; sendCommand tells them apart by looking at `endpoint` itself.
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
  // Keeps the order of the endpoint, giving for example "host a port 1, then host b port 2".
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
