/*
 * Puts the outcome of reaching a bus peer into words for the user. locateWord and locateProblem
 * give a short and a long form of the same status, and objectText builds its line from a stored
 * check. When no connection opens, noListenerReason parses the endpoint, lets firstConnecting
 * collect a reason per address, and passes these to noPeerProblem for the final sentence.
 */
#include "BusLocating.h"

#include "HostCheck.h"
#include "bus/BusConnect.h"
#include "bus/BusEndpoint.h"
#include "cli/TerminalText.h"

namespace yolctl {
namespace {

constexpr char kServedKey[] = "the reference listener yolbus-listen serves YolBus";

std::string shown(const std::string& text) {
  return toolcli::escapedText(text, toolcli::Escape::kUtf8);
}

}  // namespace

const char* locateWord(oxilbus::LocateStatus status) {
  switch (status) {
    case oxilbus::LocateStatus::kObjectHere:
      return "here";
    case oxilbus::LocateStatus::kUnknownObject:
      return "unknown";
    case oxilbus::LocateStatus::kForwarded:
      return "forwarded";
    case oxilbus::LocateStatus::kNoAnswer:
      return "no answer";
    case oxilbus::LocateStatus::kBadAnswer:
      return "bad answer";
    case oxilbus::LocateStatus::kUnreachable:
      // Leaves the switch instead of using a default label, so compilers can still warn when a new
      // status is not handled, and a value outside the enum gets an answer too.
      break;
  }
  return "unreachable";
}

std::string objectText(const BusCheck& check) {
  const std::string at = check.locatedAt.empty() ? "" : " at " + check.locatedAt;
  // The words tested here are spelled as locateWord returns them, so the two must change together.
  // Any other word ends up in the "not known" line.
  if (check.object == "here") {
    return "yes, " + check.objectKey + " is served" + at +
           " (a LocateRequest; no message was sent)";
  }
  if (check.object == "unknown") return "no, the peer" + at + " has no object " + check.objectKey;
  return "not known: " + check.object + at;
}

std::string locateProblem(const oxilbus::LocateResult& found, const std::string& endpoint,
                          const std::string& key, std::chrono::milliseconds wait) {
  const std::string peer = "the bus peer at " + shown(found.address);
  const std::string detail = shown(toolcli::oneLine(found.detail));
  switch (found.status) {
    case oxilbus::LocateStatus::kObjectHere:
      return "";
    case oxilbus::LocateStatus::kUnknownObject:
      return peer + " has no object with key " + key + " (it answered a LocateRequest with " +
             (detail.empty() ? "UNKNOWN_OBJECT" : detail) +
             "), so every message would be lost: correct the object key in YOL_BUS_ENDPOINT=" +
             endpoint + " (" + kServedKey + ")";
    case oxilbus::LocateStatus::kForwarded:
      return peer + " forwards object " + key +
             " elsewhere, and the bus library follows no forward: point YOL_BUS_ENDPOINT=" +
             endpoint + " at the object's own address";
    case oxilbus::LocateStatus::kNoAnswer:
      // `wait` is only quoted in the text; nothing here waits.
      return peer + " took a connection but answered no GIOP LocateRequest within " +
             std::to_string(wait.count()) +
             " ms: check that it is a CORBA server (for example yolbus-listen) and not busy";
    case oxilbus::LocateStatus::kBadAnswer:
      return peer + " answered a GIOP LocateRequest with " + detail +
             ": check that it is a CORBA server speaking GIOP 1.2 (for example yolbus-listen)";
    case oxilbus::LocateStatus::kUnreachable:
      break;
  }
  return "no bus peer at YOL_BUS_ENDPOINT=" + endpoint +
         " answered a GIOP LocateRequest (the connection did not open again): check the peer";
}

std::string unknownObjectReason(const char* endpoint) {
  // A std::string must not be built from a null pointer, so an unset endpoint is treated as an
  // empty one.
  const std::string text = endpoint != nullptr ? endpoint : "";
  const std::optional<oxilbus::BusEndpoint> parsed = oxilbus::parseBusEndpoint(text);
  // An endpoint that does not parse still gets a message, with "?" in place of the key.
  const std::string key = parsed ? shown(parsed->objectKey) : "?";
  return "the bus peer has no object with key " + key +
         " (it answered OBJECT_NOT_EXIST), so the message was not delivered: correct the object "
         "key in YOL_BUS_ENDPOINT=" +
         shown(text) + " (" + kServedKey + ")";
}

// `failures` is appended to and not cleared, so callers pass an empty string. It also keeps the
// reasons of addresses that failed before one succeeded: if the first refuses and the second
// connects, the second is returned and `failures` still names the first. Success is therefore
// judged by the returned address alone.
std::string firstConnecting(const oxilbus::BusEndpoint& endpoint, std::chrono::milliseconds timeout,
                            std::string& failures, std::vector<std::string>* addresses) {
  std::string connected;
  for (const oxilbus::BusAddress& a : endpoint.addresses) {
    const std::string address = oxilbus::shownAddress(a);
    if (addresses != nullptr) addresses->push_back(address);
    // Goes on looping after a success so that `addresses` is filled to the end, but makes no
    // further connection.
    if (!connected.empty()) continue;
    std::string why;
    if (oxilbus::connects(a, timeout, why)) {
      connected = address;
    } else {
      failures += (failures.empty() ? "" : "; ") + address + ": " + why;
    }
  }
  return connected;
}

// `outcome` follows the closing parenthesis directly, so it has to bring its own comma and blank.
std::string noPeerProblem(const std::string& shownEndpoint, const std::string& failures,
                          const std::string& outcome) {
  return "no bus peer takes connections at YOL_BUS_ENDPOINT=" + shownEndpoint + " (" +
         (failures.empty() ? "no address took a connection" : failures) + ")" + outcome +
         ": start the peer there (for example yolbus-listen) or correct the endpoint";
}

std::string noListenerReason(const char* endpoint, std::chrono::milliseconds timeout) {
  const std::string text = endpoint != nullptr ? endpoint : "";
  std::string failures;
  if (const std::optional<oxilbus::BusEndpoint> parsed = oxilbus::parseBusEndpoint(text)) {
    // The returned address is not needed, only the reasons. When the endpoint does not parse,
    // `failures` stays empty and noPeerProblem uses its general phrase.
    firstConnecting(*parsed, timeout, failures);
  }
  return noPeerProblem(shown(text), shown(toolcli::oneLine(failures)),
                       ", so the message was not posted");
}

}  // namespace yolctl
