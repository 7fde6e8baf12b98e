#include "Commands.h"

#include <cstdlib>
#include <list>
#include <ostream>

#include "FailureReason.h"
#include "ServiceTable.h"
#include "StdoutCapture.h"
#include "yolconfig/YolConfig.h"

namespace yolctl {
namespace {

constexpr char kProgram[] = "yolctl: ";

const char* storeSetting() { return std::getenv("OXIL_SETTINGS_DB"); }

// Whatever else the library printed goes to standard error, unchanged.
void passOn(const std::string& captured, std::ostream& err) {
  if (captured.empty()) return;
  err << captured;
  if (captured.back() != '\n') err << '\n';
}

int written(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return kExitOk;
  err << kProgram << "cannot write the output\n";
  return kExitFailed;
}

}  // namespace

int listCommand(bool json, std::ostream& out, std::ostream& err) {
  std::list<ServiceTypeInfo> records;
  int result;
  std::string captured;
  {
    StdoutCapture capture;
    YolConfig* config = YolConfig::instance();
    result = config != nullptr ? config->getSvcTypeInfo(records) : get_svcinfo(&records);
    captured = capture.text();
  }
  passOn(withoutListingDiagnostic(captured), err);
  if (result != 0) {
    err << kProgram << listingFailureReason(captured, storeSetting()) << '\n';
    return kExitFailed;
  }
  out << (json ? serviceJson(records) : serviceTable(records));
  return written(out, err);
}

int lookupCommand(const std::string& name, bool json, std::ostream& out, std::ostream& err) {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  int result;
  std::string captured;
  {
    StdoutCapture capture;
    result = get_svcinfo_new(name.c_str(), &agentId, &moduleId);
    captured = capture.text();
  }
  passOn(captured, err);
  if (result != 0) {
    err << kProgram << lookupFailureReason(name, storeSetting()) << '\n';
    return kExitFailed;
  }
  out << (json ? lookupJson(name, agentId, moduleId) : lookupText(agentId, moduleId));
  return written(out, err);
}

int sendCommand(int code, const std::string& text, std::ostream& err) {
  std::string captured;
  {
    StdoutCapture capture;
    ts_yolMsg(code, text.c_str());
    captured = capture.text();
  }
  passOn(captured, err);
  err << kProgram << sendNote(std::getenv("YOL_BUS_ENDPOINT")) << '\n';
  return kExitOk;
}

}  // namespace yolctl
