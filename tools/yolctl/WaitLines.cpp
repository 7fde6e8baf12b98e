#include "WaitLines.h"

#include "FailureReason.h"
#include "bus/BusEndpoint.h"
#include "cli/StoreProblem.h"
#include "cli/TerminalText.h"

namespace yolctl {

std::string storeWaitLine(const char* location) {
  return "yolctl: " +
         toolcli::storeWaitText(storeText(location), location != nullptr ? location : "");
}

std::string busWaitLine(const char* endpoint, const std::string& what,
                        std::chrono::milliseconds bound) {
  const std::string shown =
      endpoint != nullptr ? toolcli::escapedText(endpoint, toolcli::Escape::kUtf8) : "";
  const long long ms = bound.count();
  const std::string most =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "yolctl: waiting for the bus peer at " + std::string(oxilbus::kBusEndpointVariable) + "=" +
         shown + " " + what + " (at most " + most + ")...";
}

}  // namespace yolctl
