#include "Commands.h"

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <ostream>

#include "FailureReason.h"
#include "HostCheck.h"
#include "ServiceTable.h"
#include "StdoutCapture.h"
#include "StoreReading.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/StoreLocation.h"
#include "yolconfig/YolConfig.h"

namespace yolctl {
namespace {

constexpr char kProgram[] = "yolctl: ";
// How long check waits for the bus peer to take a connection.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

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

// The group path of each record, or none when the store cannot be read now.
std::vector<std::string> groupPaths(const std::list<ServiceTypeInfo>& records) {
  const char* location = storeSetting();
  std::unique_ptr<OxilSetting::SettingsStore> store;
  std::string error;
  std::list<SimGroup> groups;
  if (location != nullptr &&
      OxilSetting::openSettingsStore(location, store, error) == OxilSetting::kSettingDbOk) {
    store->selectAll(groups);
  }
  return serviceGroupPaths(records, groups);
}

}  // namespace

int listCommand(bool json, bool withGroups, std::ostream& out, std::ostream& err) {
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
    const char* store = storeSetting();
    const std::string reason =
        store != nullptr && *store != '\0' ? storeOpenReason(store) : std::string();
    err << kProgram << OxilSetting::withoutPasswords(listingFailureReason(captured, store, reason))
        << '\n';
    return kExitFailed;
  }
  std::vector<std::string> groups;
  if (withGroups) groups = groupPaths(records);
  const std::vector<std::string>* shownGroups = withGroups ? &groups : nullptr;
  out << (json ? serviceJson(records, shownGroups) : serviceTable(records, shownGroups));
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
    err << kProgram << OxilSetting::withoutPasswords(lookupFailureReason(name, storeSetting()))
        << '\n';
    return kExitFailed;
  }
  out << (json ? lookupJson(name, agentId, moduleId) : lookupText(agentId, moduleId));
  return written(out, err);
}

int sendCommand(int code, const std::string& text, std::ostream& err) {
  const char* endpoint = std::getenv("YOL_BUS_ENDPOINT");
  bool usable = false;
  const std::string note = sendNote(endpoint, usable);
  const bool malformed = !usable && endpoint != nullptr && *endpoint != '\0';
  if (malformed) {
    err << kProgram << note << '\n';
    return kExitFailed;
  }
  std::string captured;
  {
    StdoutCapture capture;
    ts_yolMsg(code, text.c_str());
    captured = capture.text();
  }
  passOn(captured, err);
  err << kProgram << note << '\n';
  return kExitOk;
}

int checkCommand(bool json, std::ostream& out, std::ostream& err) {
  HostCheck check = checkHost(storeSetting(), std::getenv("YOL_BUS_ENDPOINT"), kConnectTimeout);
  check.problem = OxilSetting::withoutPasswords(check.problem);
  for (std::string& note : check.notes) note = OxilSetting::withoutPasswords(note);
  out << (json ? checkJson(check) : checkText(check));
  const int status = written(out, err);
  if (status != kExitOk) return status;
  if (check.problem.empty()) return kExitOk;
  err << kProgram << check.problem << '\n';
  return kExitFailed;
}

}  // namespace yolctl
