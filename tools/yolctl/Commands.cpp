#include "Commands.h"

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <ostream>

#include "BusLocating.h"
#include "FailureReason.h"
#include "HostCheck.h"
#include "ServiceTable.h"
#include "StdoutCapture.h"
#include "StoreReading.h"
#include "WaitLines.h"
#include "bus/BusEndpoint.h"
#include "bus/LastInvoke.h"
#include "bus/YolCdr.h"
#include "cli/WaitNotice.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/StoreLocation.h"
#include "yolconfig/YolConfig.h"

namespace yolctl {
namespace {

using toolcli::WaitNotice;

constexpr char kProgram[] = "yolctl: ";
// How long check waits for the bus peer to take a connection.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
// How long ts_yolMsg lets the bus take a message: the invocation record's
// timeout (param6, fixed by the platform).
constexpr std::chrono::milliseconds kSendBound{5000};

const char* storeSetting() { return std::getenv(oxilsettingsdb::kSettingsDbVariable); }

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

// The store opened as the library opens it, before the library's own call:
// when it cannot be opened, that is the answer, with its reason, and the
// library is not asked to wait for it a second time.
struct Probe {
  std::unique_ptr<oxilsettingsdb::SettingsStore> store;
  int code = oxilsettingsdb::kSettingDbOk;
  std::string error;
};

Probe probeStore(const char* location) {
  Probe probe;
  probe.code = oxilsettingsdb::openSettingsStore(location, probe.store, probe.error);
  return probe;
}

bool isSet(const char* store) { return store != nullptr && *store != '\0'; }

}  // namespace

int listCommand(bool json, bool withGroups, std::ostream& out, std::ostream& err) {
  const char* store = storeSetting();
  std::list<ServiceTypeInfo> records;
  int result;
  std::string captured;
  Probe probe;
  {
    WaitNotice notice(storeWaitLine(store));
    if (isSet(store)) {
      probe = probeStore(store);
      if (probe.code != oxilsettingsdb::kSettingDbOk) {
        notice.done();
        err << kProgram
            << oxilsettingsdb::withoutPasswords(storeProblem(store, probe.code, probe.error))
            << '\n';
        return kExitFailed;
      }
    }
    StdoutCapture capture;
    YolConfig* config = YolConfig::instance();
    result = config != nullptr ? config->getSvcTypeInfo(records) : get_svcinfo(&records);
    captured = capture.text();
  }
  passOn(withoutListingDiagnostic(captured), err);
  if (result != 0) {
    err << kProgram << oxilsettingsdb::withoutPasswords(listingFailureReason(captured, store))
        << '\n';
    return kExitFailed;
  }
  std::vector<std::string> groups;
  if (withGroups) {
    // The group paths, or none when the store cannot be read now.
    std::list<SimGroup> stored;
    if (probe.store) {
      WaitNotice notice(storeWaitLine(store));
      probe.store->selectAll(stored);
    }
    groups = serviceGroupPaths(records, stored);
  }
  const std::vector<std::string>* shownGroups = withGroups ? &groups : nullptr;
  out << (json ? serviceJson(records, shownGroups) : serviceTable(records, shownGroups));
  return written(out, err);
}

int lookupCommand(const std::string& name, bool json, std::ostream& out, std::ostream& err) {
  const char* store = storeSetting();
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  int result;
  std::string captured;
  std::string reason;
  {
    WaitNotice notice(storeWaitLine(store));
    Probe probe;
    if (isSet(store) && isLookupName(name)) {
      probe = probeStore(store);
      if (probe.code != oxilsettingsdb::kSettingDbOk) {
        notice.done();
        err << kProgram
            << oxilsettingsdb::withoutPasswords(lookupFailureHead(name) +
                                                storeProblem(store, probe.code, probe.error))
            << '\n';
        return kExitFailed;
      }
    }
    {
      StdoutCapture capture;
      result = get_svcinfo_new(name.c_str(), &agentId, &moduleId);
      captured = capture.text();
    }
    if (result != 0) reason = lookupFailureReason(name, store, probe.store.get());
  }
  passOn(captured, err);
  if (result != 0) {
    err << kProgram << oxilsettingsdb::withoutPasswords(reason) << '\n';
    return kExitFailed;
  }
  out << (json ? lookupJson(name, agentId, moduleId) : lookupText(agentId, moduleId));
  return written(out, err);
}

int sendCommand(int code, const std::string& text, std::ostream& err) {
  const char* endpoint = std::getenv(oxilbus::kBusEndpointVariable);
  bool usable = false;
  const std::string note = sendNote(endpoint, usable);
  const bool malformed = !usable && endpoint != nullptr && *endpoint != '\0';
  if (malformed) {
    err << kProgram << note << '\n';
    return kExitFailed;
  }
  std::string captured;
  std::string noListener;
  {
    WaitNotice notice(busWaitLine(endpoint, "to take the message", kSendBound));
    {
      StdoutCapture capture;
      ts_yolMsg(code, text.c_str());
      captured = capture.text();
    }
    // Asked again for each address's reason, within the same notice.
    if (oxilbus::lastInvokeOnThisThread().result == oxilbus::invokeresult::kConnectFailed) {
      noListener = noListenerReason(endpoint, kConnectTimeout);
    }
  }
  passOn(captured, err);
  // The answers that name a cause for certain: no address took a
  // connection, or the peer has no such object.
  const oxilbus::LastInvoke last = oxilbus::lastInvokeOnThisThread();
  if (!noListener.empty()) {
    err << kProgram << noListener << '\n';
    return kExitFailed;
  }
  if (last.objectNotExist) {
    err << kProgram << unknownObjectReason(endpoint) << '\n';
    return kExitFailed;
  }
  err << kProgram << note << '\n';
  return kExitOk;
}

int checkCommand(bool json, std::ostream& out, std::ostream& err) {
  HostCheck check;
  {
    WaitNotice notice(storeWaitLine(storeSetting()));
    checkStore(storeSetting(), check);
  }
  {
    const char* endpoint = std::getenv(oxilbus::kBusEndpointVariable);
    WaitNotice notice(
        busWaitLine(endpoint, "to take a connection and answer a LocateRequest", kConnectTimeout));
    checkBus(endpoint, kConnectTimeout, check);
  }
  check.problem = oxilsettingsdb::withoutPasswords(check.problem);
  for (std::string& note : check.notes) note = oxilsettingsdb::withoutPasswords(note);
  out << (json ? checkJson(check) : checkText(check));
  const int status = written(out, err);
  if (status != kExitOk) return status;
  if (check.problem.empty()) return kExitOk;
  err << kProgram << check.problem << '\n';
  return kExitFailed;
}

}  // namespace yolctl
